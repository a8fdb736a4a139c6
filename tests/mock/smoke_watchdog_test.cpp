/*
 * Tests the smoke-run watchdog from its parts up to its loop: page reports are folded into a
 * SmokeState, the state and the elapsed time become a verdict, and a verdict is printed before the
 * run's folders are deleted and the exit function is called. The fixture builds real folders in a
 * temporary directory and passes a lambda that only stores the exit code, so a test carries on
 * after the run has "exited". The loop is driven by a manual clock, which lets two minutes of
 * polling pass without waiting.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/mock/smoke_watchdog.h"
#include "mock/smoke_fixture.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::mock;
namespace fs = std::filesystem;

namespace {

// An agent must end with this text to count. The watchdog test spells the same text out in its own
// agent string, so the two have to change together.
constexpr std::string_view kSuffix = "MorsellaDesktop/0.1.1";

// Cookie reports come first, then the access reports; the verdict prints its page lines in this
// order, and a test below compares them one by one.
std::vector<std::string> passing_reports() {
  auto reports = cookie_reports();
  for (auto& r : acl_reports()) reports.push_back(r);
  return reports;
}

// A state in which every check passed and the reports are in.
void make_passing(SmokeState& state) {
  // Both calls are needed: the shell checks do not come from page reports, and the refresh adds
  // the user agent flag and the reports.
  note_every_shell_check(state);
  smoke_refresh(state, {"Mozilla/5.0 " + std::string(kSuffix)}, kSuffix, passing_reports());
}

class SmokeWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    folders = {dir / "mo-desktop-smoke-1", dir / "mo-desktop-smoke-data-1"};
    fs::create_directories(folders.data / "offline" / "papers" / "1");
    mo::testing::write_file(folders.data / "morsella.db", "db");
    fs::create_directories(folders.downloads);
    mo::testing::write_file(folders.downloads / "smoke-download.txt", "x");
    // A link inside a run folder is removed as a link, never followed.
    fs::create_directories(dir / "elsewhere");
    mo::testing::write_file(dir / "elsewhere" / "keep.txt", "keep");
    fs::create_directory_symlink(dir / "elsewhere", folders.data / "link");
  }
  // Returns what the run wrote to stderr. The exit lambda returns, as a real exit would not, so
  // the capture can still be collected afterwards.
  std::string run(const SmokeVerdict& verdict) {
    ::testing::internal::CaptureStderr();
    end_smoke_run(verdict, folders, [&](int code) { exit_code = code; });
    return ::testing::internal::GetCapturedStderr();
  }

  mo::testing::TempDir dir;
  SmokeRunFolders folders;
  // Stays empty until the exit function is called, which keeps "never exited" apart from exit code
  // 0.
  std::optional<int> exit_code;
};

TEST_F(SmokeWatchdog, RefreshSetsTheUserAgentFlagAndReplacesTheReports) {
  SmokeState state;
  // The second agent contains the suffix but goes on with " extra", so neither agent ends with it.
  smoke_refresh(state, {"curl/8", std::string(kSuffix) + " extra"}, kSuffix, {"kind=a", "kind=b"});
  smoke_refresh(state, {"curl/8"}, "", {"kind=c"});
  std::lock_guard lock(state.mu);
  EXPECT_FALSE(state.user_agent_suffix);
  // Only the second call's report is left. "kind=c" names no other field, so the rest keep their
  // defaults: empty texts and ok=false.
  EXPECT_EQ(state.reports, (std::vector<SmokeReport>{{"c", "", "", false}}));
}

TEST_F(SmokeWatchdog, VerdictRulesInOrder) {
  SmokeState idle;
  EXPECT_EQ(smoke_verdict(idle, std::nullopt, Millis(0)), std::nullopt);
  // The limit itself is still in time: 120'000 ms gives no verdict, while 120'100 ms gives the
  // timeout with code 3.
  EXPECT_EQ(smoke_verdict(idle, std::nullopt, Millis(120'000)), std::nullopt);
  auto late = smoke_verdict(idle, std::nullopt, Millis(120'100));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->exit_code, 3);
  EXPECT_EQ(late->lines,
            std::vector<std::string>{"[mo-desktop] smoke FAILED (timeout): " + smoke_summary(idle)});

  SmokeState passing;
  make_passing(passing);
  // A reported failure is looked at before the checks: this state would pass, yet the verdict is
  // code 4.
  auto failed = smoke_verdict(passing, "the library page never listed the paper", Millis(100));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 4);
  EXPECT_EQ(failed->lines,
            std::vector<std::string>{"[mo-desktop] smoke FAILED: the library page never listed the paper: " +
                                     smoke_summary(passing)});

  // Passing in turn goes before the timeout, so a state that is complete at 500'000 ms still ends
  // with code 0.
  auto ok = smoke_verdict(passing, std::nullopt, Millis(500'000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0);
  // One page line per invoke report, in report order, then the verdict.
  std::vector<std::string> expected;
  for (const auto& text : passing_reports()) {
    SmokeReport r = parse_smoke_report(text);
    if (r.kind.starts_with("invoke:"))
      expected.push_back("[mo-desktop] page " + r.kind + " ok=" + (r.ok ? "true" : "false") +
                         " -> " + r.v);
  }
  // Pins the number of invoke reports at 18, so that the comparison below cannot succeed on an
  // empty or shortened list.
  ASSERT_EQ(expected.size(), 5u + 13u);
  EXPECT_EQ(expected.front(), "[mo-desktop] page invoke:offline_status ok=true -> null");
  expected.push_back("[mo-desktop] smoke OK: " + smoke_summary(passing));
  EXPECT_EQ(ok->lines, expected);
  EXPECT_NE(ok->lines.back().find("core_cookies_visible_to_page=true remote_acl_enforced=true"),
            std::string::npos);
}

// One missing check keeps the run waiting rather than failing it: no verdict at 60 s, then the
// timeout at the first millisecond past the limit.
TEST_F(SmokeWatchdog, EveryCheckButTheDownloadsNeverPasses) {
  SmokeState state;
  make_passing(state);
  {
    std::lock_guard lock(state.mu);
    state.downloads.clear();
  }
  EXPECT_EQ(smoke_verdict(state, std::nullopt, Millis(60'000)), std::nullopt);
  EXPECT_EQ(smoke_verdict(state, std::nullopt, Millis(120'001))->exit_code, 3);
}

TEST_F(SmokeWatchdog, PrintsRemovesTheRunsFoldersAndExits) {
  std::string err = run({4, {"[mo-desktop] smoke FAILED: x: y", "second"}});
  EXPECT_EQ(err, "[mo-desktop] smoke FAILED: x: y\nsecond\n");
  EXPECT_EQ(exit_code, 4);
  // symlink_status does not follow links, so even a dangling link left at this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders.data)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders.downloads)));
  EXPECT_EQ(mo::testing::read_file(dir / "elsewhere" / "keep.txt"), "keep");
}

// The link and its target both stay, and the refused folder does not keep the data folder from
// being removed or the exit from being called.
TEST_F(SmokeWatchdog, ALinkPlantedInAFoldersPlaceIsLeftAlone) {
  fs::remove_all(folders.downloads);
  fs::create_directory_symlink(dir / "elsewhere", folders.downloads);
  run({0, {}});
  EXPECT_EQ(exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(folders.downloads));
  EXPECT_EQ(mo::testing::read_file(dir / "elsewhere" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders.data)));
}

TEST_F(SmokeWatchdog, WatchdogTimesOutOnTheClockAndEndsTheRun) {
  ManualClock clock;
  clock.set_auto_advance(true);
  // No shell check is ever noted here, so the state cannot pass and the loop has to run into its
  // limit.
  SmokeState state;
  int polls = 0;
  // One entry for each call, so the final comparison checks the number of calls as well as what
  // each one saw.
  std::vector<bool> data_there_before_removal;
  SmokeWatchdogSources sources{
      .user_agents = [] { return std::vector<std::string>{"Mozilla/5.0 MorsellaDesktop/0.1.1"}; },
      .reports = [&] { ++polls; return cookie_reports(); },
      .failure = [] { return std::optional<std::string>(); },
      .user_agent_suffix = std::string(kSuffix),
      .before_removal = [&] { data_there_before_removal.push_back(fs::exists(folders.data)); }};
  ::testing::internal::CaptureStderr();
  run_smoke_watchdog(state, sources, folders, clock, {}, [&](int code) { exit_code = code; });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit_code, 3);
  // Polls at 0.0 s to 120.0 s make 1201; the one at 120.0 s is still within the limit, so one more
  // at 120.1 s ends the run.
  EXPECT_EQ(polls, 1202);  // 0.0 s to 120.1 s, every 100 ms
  EXPECT_TRUE(err.starts_with("[mo-desktop] smoke FAILED (timeout): page_loaded=false "
                              "external_navigation_routed_to_system_browser=false user_agent_suffix=true"))
      << err;
  EXPECT_NE(err.find("core_cookies_visible_to_page=true"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders.data)));
  // The helpers are stopped once, while the folders are still there.
  EXPECT_EQ(data_there_before_removal, std::vector<bool>{true});
}

TEST_F(SmokeWatchdog, RunFoldersAreNamedByProcessUnderTmpdir) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  auto named = smoke_run_folders(4242);
  ::unsetenv("TMPDIR");
  auto fallback = smoke_run_folders(7);
  // Put back before the expectations; if the variable was not set at first, the unsetenv above has
  // already restored that.
  if (restore) ::setenv("TMPDIR", restore->c_str(), 1);
  EXPECT_EQ(named.downloads, fs::path("/var/tmp/x/mo-desktop-smoke-4242"));
  EXPECT_EQ(named.data, fs::path("/var/tmp/x/mo-desktop-smoke-data-4242"));
  EXPECT_EQ(fallback.data, fs::path("/tmp/mo-desktop-smoke-data-7"));
}

}  // namespace
