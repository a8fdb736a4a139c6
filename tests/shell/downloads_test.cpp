/*
 * Checks how a download gets its name, its path and its notice. Two table tests feed strings to
 * the functions that clean a suggested name or take one from a URL. The reservation tests work on
 * a State whose downloads folder is a temporary directory, and follow state.downloads, the set of
 * paths promised to running downloads. A path enters that set when it is reserved and leaves it on
 * release, so what a later reservation returns depends on the earlier ones in the same test.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app/downloads.h"
#include "shell/app/state.h"
#include "support/fake_notifier.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::shell;
namespace fs = std::filesystem;

TEST(DownloadNames, Table) {
  const std::string long_ascii(200, 'a');
  // Eleven letters are too many to be kept as an extension: such a name is cut at 150 bytes as a
  // whole, whereas a short ".pdf" survives and the stem gives way.
  const std::string eleven = "abcdefghijk";
  const std::string snowmen = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\u2603";  // three bytes each
    return s;
  }();
  struct Case {
    std::string in;
    std::string out;
  };
  // A name keeps what follows the last slash or backslash, swaps each reserved or control
  // character for one underscore, and loses dots and spaces at the ends. If nothing is left it
  // becomes "download". The limit is 150 bytes, never splitting a character: ".pdf" leaves 146 for
  // the stem, and the snowmen stop at 144, which is 48 of three bytes each.
  const Case names[] = {
      {"..\\evil.exe", "evil.exe"},
      {"a/b/evil.exe", "evil.exe"},
      {"a:b?.txt", "a_b_.txt"},
      {"x\"*<>|.txt", "x_____.txt"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"c1\u0085control.txt", "c1_control.txt"},
      {"...hidden", "hidden"},
      {"notes. . ", "notes"},
      {"  \u00a0spaced.pdf\u3000", "spaced.pdf"},
      {"", "download"},
      {"...", "download"},
      {"dir/", "download"},
      {long_ascii + ".pdf", std::string(146, 'a') + ".pdf"},
      {long_ascii + "." + eleven, (long_ascii + "." + eleven).substr(0, 150)},
      {snowmen + ".pdf", [&] { return snowmen.substr(0, 144) + ".pdf"; }()},
      {snowmen, snowmen.substr(0, 150)},
      {"caf\xff.txt", "caf\uFFFD.txt"},
  };
  for (const Case& c : names) EXPECT_EQ(sanitize_download_name(c.in), c.out) << c.in;

  // Escapes are decoded before the name is split, so "a%2Fb%5C..%2Fevil.sh" ends as "evil.sh". A
  // percent sign without two hex digits stays as it is, and decoded bytes that are not UTF-8 turn
  // into U+FFFD.
  const Case urls[] = {
      {"https://morsella.test/files/", "download"},
      {"https://morsella.test/files/Annual%20Report.pdf", "Annual Report.pdf"},
      {"https://morsella.test/files/100%.pdf", "100%.pdf"},
      {"https://morsella.test/files/a%2Fb%5C..%2Fevil.sh?x=1#f", "evil.sh"},
      {"https://morsella.test/files/%E2%98%83%ff.txt", "\u2603\uFFFD.txt"},
      {"data:text/plain,hello", "download"},
      {"blob:https://morsella.test/3f1c-77", "download"},
      {"not a url", "download"},
  };
  for (const Case& c : urls) EXPECT_EQ(download_name_from_url(c.in), c.out) << c.in;
}

TEST(DownloadNames, NoticesAndDisplayNames) {
  EXPECT_EQ(download_notice(false, "data.csv"), app::notice_new("Download failed", "data.csv could not be saved"));
  EXPECT_EQ(download_notice(true, "a.pdf"),
            app::notice_new("Download complete", "a.pdf was saved to your Downloads folder"));
  // The saved file's own name comes first, with its number. The URL steps in when there is no path
  // or when the file name is not valid UTF-8.
  EXPECT_EQ(download_display_name(fs::path("/d/report (1).pdf"), "https://x.test/report.pdf"), "report (1).pdf");
  EXPECT_EQ(download_display_name(std::nullopt, "https://x.test/r%20s.pdf"), "r s.pdf");
  EXPECT_EQ(download_display_name(fs::path("/d/bad\xff"), "https://x.test/ok.pdf"), "ok.pdf");
}

TEST(DownloadReservations, FreeNamesAndReleases) {
  mo::testing::TempDir dir;
  State state(app::Environment{}, dir.path(), nullptr);
  // Two started before either finishes.
  const fs::path a = reserve_download_path(state, "report.pdf");
  const fs::path b = reserve_download_path(state, "report.pdf");
  // No file exists yet, so only the reservation of the first path can push the second one to
  // "(1)".
  EXPECT_EQ(a, dir.path() / "report.pdf");
  EXPECT_EQ(b, dir.path() / "report (1).pdf");
  release_download_path(state, a);
  release_download_path(state, b);
  EXPECT_TRUE(state.downloads.empty());

  // A file already there, and a link, are both taken.
  mo::testing::write_file(dir.path() / "report.pdf", "x");
  EXPECT_EQ(reserve_download_path(state, "report.pdf"), dir.path() / "report (1).pdf");
  // The "(1)" path returned just before is still reserved, so the search goes on to "(2)".
  EXPECT_EQ(reserve_download_path(state, "report.pdf"), dir.path() / "report (2).pdf");
  // The link's target does not exist. A check that follows links would call the name free, and the
  // download would then be written through the link.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "notes");
  EXPECT_EQ(reserve_download_path(state, "notes"), dir.path() / "notes (1)");
  mo::testing::write_file(dir.path() / "report.tar.gz", "x");
  // The number goes before the last extension only, hence "report.tar (1).gz".
  EXPECT_EQ(reserve_download_path(state, "report.tar.gz"), dir.path() / "report.tar (1).gz");
  EXPECT_EQ(reserve_download_path(state, "../x/.bashrc"), dir.path() / "bashrc");

  // A download that failed before writing anything releases its own name
  // only; the other running download keeps its reservation.
  state.downloads.clear();
  const fs::path first = reserve_download_path(state, "data.csv");
  const fs::path second = reserve_download_path(state, "data.csv");
  release_download_path(state, first);
  // Neither file was ever written, so this also shows that releasing a named path leaves other
  // missing files reserved.
  EXPECT_EQ(state.downloads, (std::set<fs::path>{second}));
  // Only a download that never got a name sweeps the missing ones.
  release_download_path(state, std::nullopt);
  EXPECT_TRUE(state.downloads.empty());
}

namespace {
// Keeps the names passed to note_download and ignores the other hooks. The State shares ownership,
// so the test can read the list through its own pointer.
class SmokeDownloads final : public SmokeHooks {
 public:
  void note_page_loaded() override {}
  void note_navigation(const app::UrlKind&) override {}
  void note_check(std::string_view) override {}
  void note_download(std::string name) override { saved.push_back(std::move(name)); }
  std::vector<std::string> saved;
};
}  // namespace

TEST(DownloadReservations, TheHandlerFromRequestToNotice) {
  mo::testing::TempDir dir;
  auto smoke = std::make_shared<SmokeDownloads>();
  State state(app::Environment{}, dir.path(), smoke);
  mo::testing::RecordingNotifier notifier;
  // The suggestion wins when usable; otherwise the URL names the file.
  const fs::path a = on_webview_download_requested(state, "https://x.test/get?id=1", "smoke-blob.txt");
  const fs::path b = on_webview_download_requested(state, "https://x.test/files/data.csv", "  ");
  // A blob URL alone would give "download"; the suggestion is used, and the first request's
  // reservation turns it into "smoke-blob (1).txt".
  const fs::path c = on_webview_download_requested(state, "blob:https://x.test/1-2", "smoke-blob.txt");
  EXPECT_EQ(a, dir.path() / "smoke-blob.txt");
  EXPECT_EQ(b, dir.path() / "data.csv");
  EXPECT_EQ(c, dir.path() / "smoke-blob (1).txt");
  mo::testing::write_file(a, "x");
  on_webview_download_finished(state, notifier, "https://x.test/get?id=1", a, true);
  // The failed download still passes its path, so only that name is released. The third one, which
  // has no file on disk either, must stay reserved.
  on_webview_download_finished(state, notifier, "https://x.test/files/data.csv", b, false);
  EXPECT_EQ(notifier.notices(),
            (std::vector<app::Notice>{app::notice_new("Download complete", "smoke-blob.txt was saved to your Downloads folder"),
                                      app::notice_new("Download failed", "data.csv could not be saved")}));
  // Only the successful download reaches the smoke hook; the failed one ends in a notice alone.
  EXPECT_EQ(smoke->saved, std::vector<std::string>{"smoke-blob.txt"});
  EXPECT_EQ(state.downloads, std::set<fs::path>{c});
}
