/*
 * Exercises the single steps of the smoke driver without a running app window: the polling wait,
 * the matching of reports, the judging of cookies and figures, the scripts built for the library
 * page, and the handling of the sync test folder. Most steps are checked through their return
 * value and exact error text. The folder tests work on real files inside a temporary directory and
 * also look at what is left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core_fixture.h"
#include "core/mock/smoke_driver_steps.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::mock;
using mo::testing::read_file;
using mo::testing::TempDir;
using mo::testing::write_file;

namespace fs = std::filesystem;

namespace {

TEST(SmokeDriver, WaitsTestFirstThenEvery100MsUntilStrictlyPastTheLimit) {
  ManualClock clock;
  clock.set_auto_advance(true);
  int tests = 0;
  // A condition that already holds costs no clock time, because it is tested before the first
  // pause.
  EXPECT_TRUE(wait_until(clock, "x", Millis(40'000), [&] { return ++tests > 0; }));
  EXPECT_EQ(clock.now_ms(), 0u);

  tests = 0;
  EXPECT_TRUE(wait_until(clock, "x", Millis(40'000), [&] { return ++tests == 3; }));
  // Three tests, at 0, 100 and 200, have only two pauses between them.
  EXPECT_EQ(clock.now_ms(), 200u);

  ManualClock fresh;
  fresh.set_auto_advance(true);
  tests = 0;
  auto late = wait_until(fresh, "the home page's checks", Millis(1'000), [&] {
    ++tests;
    return false;
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "timed out waiting for the home page's checks");
  // Tested at 0, 100, … 1 000 (not past the limit) and once more at 1 100.
  EXPECT_EQ(tests, 12);
}

TEST(SmokeDriver, ReportsAreFoundByTheirKindAndPhaseInAnyOrder) {
  // Kind and phase must come from the same report, so one report with the right kind and another
  // with the right phase do not add up to a match. The wanted kind is compared in its encoded
  // form: "invoke%3Ax" matches "invoke:x", while an unencoded colon in the report does not.
  struct Case {
    std::vector<std::string> reports;
    const char* kind;
    const char* phase;
    bool found;
  } cases[] = {
      {{"kind=cookies&phase=before&ok=1&v=a"}, "cookies", "before", true},
      {{"v=a&phase=before&ok=1&kind=cookies"}, "cookies", "before", true},
      {{"kind=cookies&phase=after&ok=1&v=a"}, "cookies", "before", false},
      {{"kind=cookies&phase=after", "kind=done&phase=before"}, "cookies", "before", false},
      {{"kind=invoke%3Ax&phase=after&ok=1"}, "invoke:x", "after", true},
      {{"kind=invoke:x&phase=after&ok=1"}, "invoke:x", "after", false},
      {{}, "done", "after", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reports.empty() ? std::string("no reports") : c.reports[0]);
    EXPECT_EQ(reports_have(c.reports, c.kind, c.phase), c.found);
  }
}

TEST(SmokeDriver, TheCookieCheckNamesEveryCookieItSaw) {
  EXPECT_TRUE(check_page_cookie_seen({"a", "mo_page_cookie"}));
  auto none = check_page_cookie_seen({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the core could not read the cookie the page set (it saw: [])");
  // A name that merely begins with mo_page_cookie is not enough. The quote inside the second name
  // shows that names are escaped in the message.
  auto two = check_page_cookie_seen({"mo_page_cookie2", "a\"b"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(),
            R"(the core could not read the cookie the page set (it saw: ["mo_page_cookie2", "a\"b"]))");
}

TEST(SmokeDriver, FigureAnswers) {
  struct Case {
    const char* answer;
    bool passes;
  } cases[] = {
      {"src=mo-offline://localhost/1/figures/fig1.png complete=true natural=640x480", true},
      {"src=mo-offline://localhost/1/figures/fig1.png complete=true natural=0x0", false},
      {"src=mo-offline://localhost/1/figures/fig1.png complete=true natural=640x0", false},
      {"src=mo-offline://localhost/1/figures/fig1.png complete=false natural=640x480", false},
      {"src=http://127.0.0.1/fig1.png complete=true natural=640x480", false},
      {"no image in the reader; the body is: <p>", false},
  };
  // A pass needs the offline address, a completed load and two non-zero natural sizes. A completed
  // load alone proves little, since browsers also set `complete` on an image that failed to load.
  for (const auto& c : cases) EXPECT_EQ(figure_answer_passes(c.answer), c.passes) << c.answer;
}

TEST(SmokeDriver, LibraryScriptsAsThePageReadsThem) {
  // These sizes pin the script texts, so an edit that changes a script's length has to change the
  // number here too.
  EXPECT_EQ(library_script::kListTitles.size(), 122u);
  EXPECT_EQ(library_script::kFigure.size(), 307u);
  EXPECT_EQ(library_script::kShowsSearch.size(), 75u);
  EXPECT_EQ(library_script::kSearchHit.size(), 270u);
  EXPECT_EQ(library_script::kBackToLibrary.size(), 35u);
  // The title's quotes must arrive escaped inside the script's string literal; unescaped, they
  // would end it early and break the script.
  std::string b = library_script::click_paper("Mock paper on \"Rayleigh\"");
  EXPECT_NE(b.find(R"(a.textContent.indexOf("Mock paper on \"Rayleigh\"") >= 0; });)"),
            std::string::npos)
      << b;
  EXPECT_TRUE(b.ends_with(R"(a.click(); return "clicked"; })())"));
  EXPECT_NE(library_script::reader_text("T").find(R"(indexOf("T") >= 0; }); if (a) { a.click(); })"),
            std::string::npos);
  EXPECT_NE(library_script::type_search("photons").find(R"(set.call(i, "photons");)"),
            std::string::npos);
}

TEST(SmokeDriver, TheTestFolderIsMadeAfreshAndNothingPlantedIsWrittenThrough) {
  TempDir tmp;
  fs::path folder = tmp / "mo-desktop-smoke-sync-42";
  // An earlier run's folder of the same name goes first.
  fs::create_directories(folder / "old");
  write_file(folder / "old/left.txt", "x");
  ASSERT_TRUE(prepare_smoke_sync_folder(folder));
  EXPECT_FALSE(fs::exists(folder / "old"));
  EXPECT_EQ(read_file(folder / "readme.txt"), "my own file");
  EXPECT_EQ(read_file(folder / "notes/draft.pdf"), "not really a pdf");
  // The mask leaves the nine rwx bits, so this demands exactly 0700: no access for group or
  // others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // A link planted under the name: the step fails and its target is untouched.
  fs::remove_all(folder);
  fs::create_directories(tmp / "victim/notes");
  write_file(tmp / "victim/readme.txt", "precious");
  fs::create_directory_symlink(tmp / "victim", folder);
  auto planted = prepare_smoke_sync_folder(folder);
  ASSERT_FALSE(planted);
  // This is the system's text for EEXIST: the link still holds the name when the folder is to be
  // made.
  EXPECT_EQ(planted.error(), "File exists");
  EXPECT_EQ(read_file(tmp / "victim/readme.txt"), "precious");
  EXPECT_TRUE(fs::is_symlink(folder));

  // A link planted at one file's name.
  fs::remove(folder);
  // An existing regular file is refused just as a link is; neither writer replaces what already
  // has the name.
  EXPECT_FALSE(write_smoke_own_file(tmp / "victim/readme.txt"));
  fs::create_symlink(tmp / "victim/readme.txt", tmp / "link.txt");
  EXPECT_FALSE(write_smoke_fake_pdf(tmp / "link.txt"));
  EXPECT_EQ(read_file(tmp / "victim/readme.txt"), "precious");
}

TEST(SmokeDriver, TheFolderIsRemovedAfterAFailedSyncCheckToo) {
  mo::testing::CoreHarness h;  // signed out: the core cannot sync
  TempDir tmp;
  fs::path folder = tmp / "mo-desktop-smoke-sync-7";
  auto checked = check_sync_over_test_folder(*h.core, folder);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the sync did not run (paused?)");
  // The folder did not exist before the call either, so what counts is that nothing stays behind
  // although the check returned an error.
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
