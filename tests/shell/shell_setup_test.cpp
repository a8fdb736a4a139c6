// The window-free parts of the shell's start-up: the smoke run's private
// folders, the core's tuning values per environment, and who a page call
// comes from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/app/environment.h"
#include "shell/app/core_settings.h"
#include "shell/app/local_page.h"
#include "shell/app/private_folder.h"
#include "support/temp_dir.h"

namespace mo::shell {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symlink reports its own mode and can't pass for the folder it points to. The
// mask drops the file type bits: a folder's 040700 becomes 0700. If lstat fails, the zeroed struct
// gives 0 and the test goes on with a failure recorded.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SmokeFolders, FreshPrivateFolderOrRefusal) {
  testing::TempDir tmp;
  mode_t old = ::umask(0);  // a loose umask must not loosen the folder
  // The umask belongs to the whole process, so the old value goes back before the first ASSERT,
  // which could otherwise leave the test with the mask still at 0.
  auto made = make_new_private_folder(tmp / "fresh");
  ::umask(old);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(mode_of(tmp / "fresh"), 0700u);

  // Whatever is already there under the name is refused and left alone.
  fs::create_directory(tmp / "taken");
  ::chmod((tmp / "taken").c_str(), 0755);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "link");
  // A check that follows links would take this name for free, because the target is missing.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  testing::write_file(tmp / "file", "x");
  for (const char* name : {"taken", "link", "dangling", "file"}) {
    auto refused = make_new_private_folder(tmp / name);
    // error() is read next, so an unexpected success has to end the test here.
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().find("already exists"), std::string::npos) << refused.error();
  }
  // Must run before ensure_private_folder narrows this same folder to 0700 below.
  EXPECT_EQ(mode_of(tmp / "taken"), 0755u);
  // Nothing may be created through the dangling link either.
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));

  // The web view's folder: made with its parents, or narrowed to 0700; never
  // a link.
  ASSERT_TRUE(ensure_private_folder(tmp / "a" / "b"));
  EXPECT_EQ(mode_of(tmp / "a" / "b"), 0700u);
  ASSERT_TRUE(ensure_private_folder(tmp / "taken"));
  EXPECT_EQ(mode_of(tmp / "taken"), 0700u);
  // The link leads to a real folder, so it is the link itself that is refused, not a missing
  // target.
  EXPECT_FALSE(ensure_private_folder(tmp / "link"));
  EXPECT_FALSE(ensure_private_folder(tmp / "file"));
}

TEST(CoreSettings, BothTuningColumns) {
  auto live = core_settings(app::production_environment(), "/data", "laptop");
  auto mock = core_settings(app::test_mock_environment("http://127.0.0.1:9/"), "/data", "laptop");
  // In every row `live` holds the value read from the settings and `mock` the number expected,
  // even in the rows about the mock environment. Flags are widened to 0 or 1.
  struct Row {
    const char* what;
    int64_t live, mock;
  };
  // The large numbers are powers of two multiplied out: 200 * 1024 * 1024 = 209'715'200 and 5 *
  // 1024^3 = 5'368'709'120.
  const Row rows[] = {
      {"host spacing ms", live.host_interval.count(), 3000},
      {"fetch time limit ms", live.timeout.count(), 60'000},
      {"largest download", static_cast<int64_t>(live.max_bytes), 209'715'200},
      {"plain http", live.allow_plain_http, 0},
      {"sync follow wait ms", live.sync_settings.follow_wait.count(), 5000},
      {"api spacing ms", live.api_settings.request_spacing.count(), 200},
      {"storage cap", static_cast<int64_t>(live.offline_settings.default_storage_cap),
       5'368'709'120},
      {"mock host spacing ms", mock.host_interval.count(), 5},
      {"mock fetch time limit ms", mock.timeout.count(), 60'000},
      {"mock largest download", static_cast<int64_t>(mock.max_bytes), 209'715'200},
      {"mock plain http", mock.allow_plain_http, 1},
      {"mock sync follow wait ms", mock.sync_settings.follow_wait.count(), 50},
      {"mock api spacing ms", mock.api_settings.request_spacing.count(), 5},
      {"mock api time limit ms", mock.api_settings.request_timeout.count(), 30'000},
      {"mock pdf time limit ms", mock.sync_settings.pdf_limits.timeout.count(), 10'000},
      {"mock scan depth", static_cast<int64_t>(mock.sync_settings.scan_limits.max_depth), 32},
  };
  for (const Row& r : rows) EXPECT_EQ(r.live, r.mock) << r.what;
  EXPECT_EQ(live.region, "eu-west-2");
  EXPECT_EQ(live.user_agent, "Mozilla/5.0 (compatible; MorsellaDesktop)");
  EXPECT_EQ(live.device_name, "laptop");
  EXPECT_EQ(live.data_dir, fs::path("/data"));
  // Only presence is checked here; a caller may still swap either one before opening the core, as
  // the site attempt tests do.
  EXPECT_TRUE(static_cast<bool>(live.offline_ops));
  EXPECT_TRUE(static_cast<bool>(live.clock));
}

TEST(CallerCheck, TheEngineOriginMustBeThePagesOrigin) {
  // A missing origin and an empty one are separate inputs, hence the optional; both are refused.
  struct Case {
    std::optional<std::string> origin;
    std::string page;
    bool accepted, local;
  };
  // Scheme, host and port must all agree, while path, query and fragment don't count: port 8080
  // matches /papers/7?x=1 on 8080, but 8081 is refused.
  const Case cases[] = {
      {"mo-app://localhost", "mo-app://localhost/index.html#/library", true, true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/papers/7?x=1", true, false},
      {"https://morsella.app", "https://morsella.app/", true, false},
      // No origin, an opaque one, or one that is not the page's.
      {std::nullopt, "mo-app://localhost/launch.html", false, false},
      {"null", "mo-app://localhost/launch.html", false, false},
      {"", "mo-app://localhost/launch.html", false, false},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8080/page", false, false},
      {"mo-app://localhost", "http://127.0.0.1:8080/page", false, false},
      {"http://localhost", "mo-app://localhost/launch.html", false, false},
      // A remote page on a host called localhost is remote.
      {"http://localhost:8080", "http://localhost:8080/", true, false},
      {"mo-app://localhost", "about:blank", false, false},
  };
  for (const Case& c : cases) {
    CallerCheck got = check_caller(c.origin, c.page);
    EXPECT_EQ(got.accepted, c.accepted) << c.origin.value_or("<none>") << " on " << c.page;
    // A refused caller is never local, even on launch.html, which is_local_page accepts by itself
    // below.
    EXPECT_EQ(got.local, c.local) << c.origin.value_or("<none>") << " on " << c.page;
  }
  EXPECT_TRUE(is_local_page("mo-app://localhost/launch.html"));
  // These three each change one part of the accepted address: the scheme, the port, then the host.
  EXPECT_FALSE(is_local_page("http://localhost/launch.html"));
  EXPECT_FALSE(is_local_page("mo-app://localhost:1/launch.html"));
  EXPECT_FALSE(is_local_page("mo-app://other/launch.html"));
}

}  // namespace
}  // namespace mo::shell
