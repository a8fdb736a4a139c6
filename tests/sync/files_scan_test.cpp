/*
 * Builds real folder trees in temporary directories, scans them and compares each part of the
 * result with exact lists: files found, entries skipped with a reason, path prefixes left unseen,
 * hidden places and leftovers. Small helpers reduce a scan to plain vectors so that a failed
 * comparison prints readable paths. Other tests call the path rules, the date text, the name split
 * and the move into the trash folder directly. The trees have to be complete before the scan
 * starts, since a scan is one blocking pass over the disk.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/text.h"
#include "core/sync/files_scan.h"
#include "support/temp_dir.h"
#include "support/unreadable.h"

namespace {

namespace fs = std::filesystem;
using mo::sync::FilesScan;
using mo::sync::HiddenPlace;
using mo::sync::SkippedFile;
using mo::sync::SkipWhy;
using mo::testing::read_file;
using mo::testing::TempDir;
using mo::testing::write_file;

// This is 20,458 whole days of 86,400 seconds, so it is the first second of its day, and adding
// 86,399 reaches the last one.
constexpr int64_t kJan5 = 1'767'571'200;  // 2026-01-05 00:00:00 UTC

// Keeps the container's own order. The tests compare the result without sorting it, so they also
// require files to come out ordered by path.
std::vector<std::string> listed(const FilesScan& s) {
  std::vector<std::string> out;
  for (const auto& [p, _] : s.files) out.push_back(p);
  return out;
}

// The places looked into by their bytes, as {shown, raw}, by their bytes.
std::vector<std::pair<std::string, std::string>> looked_into(const FilesScan& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const HiddenPlace& p : s.places)
    if (p.holds == HiddenPlace::Holds::Looked) out.emplace_back(p.shown, p.raw);
  // Sorting keeps the tests independent of the order in which places are found. The raw bytes are
  // the key because two different invalid names can be shown as the same text once their bad bytes
  // become U+FFFD.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// What the places that may hold any file cover.
std::vector<std::string> may_hold_any(const FilesScan& s) {
  std::vector<std::string> out;
  // A place without a covered prefix becomes "?", so it shows up as a mismatch in the comparison
  // instead of being dropped.
  for (const HiddenPlace& p : s.places)
    if (p.holds == HiddenPlace::Holds::Any) out.push_back(p.covers.value_or("?"));
  return out;
}

// The empty string is a prefix of every path, so this single entry marks the whole tree as unseen.
// A missing root and a root that is a plain file must give the same answer, and the root itself is
// not reported as skipped.
TEST(FilesScan, UnlistableRootIsOneUnseenPrefix) {
  TempDir t;
  write_file(t / "not-a-folder", "x");
  for (const fs::path& root : {t / "missing", t / "not-a-folder"}) {
    FilesScan s = mo::sync::scan_files_folder_blocking(root, 20'000);
    EXPECT_TRUE(s.files.empty());
    EXPECT_TRUE(s.skipped.empty());
    EXPECT_EQ(s.unseen_prefixes, std::vector<std::string>{""});
  }
}

TEST(FilesScan, ListsFilesWithSizeAndTimeAndLeavesOutIgnoredOnes) {
  TempDir t;
  write_file(t / "a.txt", "hello");
  fs::create_directories(t / "notes/.cache");
  write_file(t / "notes/b.md", "bb");
  write_file(t / "notes/.cache/x.txt", "x");
  fs::create_directories(t / ".trash");
  write_file(t / ".trash/a.pdf", "x");
  write_file(t / "draft.docx.proposed", "x");
  write_file(t / "~$report.docx", "x");
  write_file(t / "dl.part", "x");
  // The ".proposed" ending counts only at the very end of a name, so this file is listed while
  // "draft.docx.proposed" is not.
  write_file(t / "dir.proposed.txt", "kept");
  ::mkfifo((t / "pipe").c_str(), 0600);

  // Hidden, temporary and partial entries and the pipe must leave no trace at all: they are
  // missing from the files, and the skipped and unseen lists stay empty too.
  FilesScan s = mo::sync::scan_files_folder_blocking(t.path(), 20'000);
  EXPECT_EQ(listed(s), (std::vector<std::string>{"a.txt", "dir.proposed.txt", "notes/b.md"}));
  EXPECT_EQ(s.files.at("a.txt").size, 5u);
  struct stat st;
  ASSERT_EQ(::lstat((t / "a.txt").c_str(), &st), 0);
  // The time is held as whole nanoseconds since 1970: 2 seconds and 5 nanoseconds become
  // 2,000,000,005. Comparing seconds alone would miss a lost fraction.
  EXPECT_EQ(s.files.at("a.txt").mtime, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_TRUE(s.unseen_prefixes.empty());
}

TEST(FilesScan, LinksAreSkippedAndTheirPrefixUnseen) {
  TempDir t;
  fs::create_directories(t / "outside");
  write_file(t / "outside/secret.txt", "x");
  // The scan starts at "root", a sibling of "outside", so the target file could only turn up in
  // the result if a link were followed.
  fs::create_directories(t / "root");
  fs::create_directory_symlink(t / "outside", t / "root/docs");
  fs::create_symlink(t / "outside/secret.txt", t / "root/file-link");
  write_file(t / "root/bad\\name.txt", "x");
  // The byte 0xFF never occurs in valid UTF-8, so this name cannot be shown as it is; the result
  // shows U+FFFD in its place and keeps the real byte in raw.
  write_file(t / "root/\xff.txt", "x");

  FilesScan s = mo::sync::scan_files_folder_blocking(t / "root", 20'000);
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(s.skipped, (std::vector<SkippedFile>{{"bad\\name.txt", SkipWhy::unsafe_path()},
                                                 {"docs", SkipWhy::symlink()},
                                                 {"file-link", SkipWhy::symlink()},
                                                 {"\xEF\xBF\xBD.txt", SkipWhy::unsafe_path()}}));
  // The unseen prefixes are sorted before the comparison, so their order is free, while skipped is
  // compared as it comes and must already be in byte order. The link to a file also gets a prefix
  // ending in a slash, just like the link to a folder.
  std::vector<std::string> unseen = s.unseen_prefixes;
  std::sort(unseen.begin(), unseen.end());
  EXPECT_EQ(unseen, (std::vector<std::string>{"docs/", "file-link/"}));
  EXPECT_TRUE(may_hold_any(s).empty());
  // The refused names are looked into by their bytes, when a known file is
  // missing.
  EXPECT_EQ(looked_into(s), (std::vector<std::pair<std::string, std::string>>{
                                {"bad\\name.txt", "bad\\name.txt"}, {"\xEF\xBF\xBD.txt", "\xff.txt"}}));
}

TEST(FilesScan, ThirtyTwoFoldersDeepIsReadTheNextIsNot) {
  TempDir t;
  fs::path p = t.path();
  std::string rel;
  // After the loop p is 33 folders deep and rel is "d/" repeated 33 times, 66 bytes long.
  for (int i = 1; i <= 33; ++i) {
    p /= "d";
    rel += "d/";
  }
  fs::create_directories(p);
  write_file(p.parent_path() / "at32.txt", "x");
  write_file(p / "at33.txt", "x");

  FilesScan s = mo::sync::scan_files_folder_blocking(t.path(), 20'000);
  // Cutting the last two bytes removes one "d/", which leaves the 32 levels above the file.
  std::string at32 = rel.substr(0, rel.size() - 2) + "at32.txt";
  EXPECT_EQ(listed(s), std::vector<std::string>{at32});
  // The folder at level 33 is reported in three ways: as an unseen prefix with its trailing slash,
  // and as a skipped entry and a place without it.
  EXPECT_EQ(s.unseen_prefixes, (std::vector<std::string>{rel}));
  EXPECT_EQ(s.skipped, (std::vector<SkippedFile>{
                           {rel.substr(0, rel.size() - 1), SkipWhy::refused(std::string(mo::sync::kFilesTooDeep))}}));
  const std::string place = rel.substr(0, rel.size() - 1);
  EXPECT_EQ(looked_into(s), (std::vector<std::pair<std::string, std::string>>{{place, place}}));
}

// A path longer than the system takes is refused as a place, looked into
// like any other; a folder past the length is not read.
TEST(FilesScan, APathPastTheLengthIsARefusedPlace) {
  TempDir t;
  // The limit below is counted from the length of this string, so links in the temporary path are
  // resolved first.
  const fs::path root = fs::canonical(t.path());
  write_file(root / "short.txt", "x");
  write_file(root / "a-file-name-past-the-limit.txt", "x");
  fs::create_directories(root / "folder-past-the-limit/in");
  write_file(root / "folder-past-the-limit/in/x.txt", "x");
  // The limit leaves 20 bytes after the root and its slash. "short.txt" takes 9 and is listed; the
  // long file name takes 30 and the folder name 21, so both are refused.
  FilesScan s = mo::sync::scan_files_folder_blocking(root, 20'000, root.native().size() + 1 + 20);
  EXPECT_EQ(listed(s), std::vector<std::string>{"short.txt"});
  const SkipWhy too_long = SkipWhy::refused(std::string(mo::sync::kFilesPathTooLong));
  EXPECT_EQ(s.skipped, (std::vector<SkippedFile>{{"a-file-name-past-the-limit.txt", too_long},
                                                 {"folder-past-the-limit", too_long}}));
  EXPECT_EQ(looked_into(s), (std::vector<std::pair<std::string, std::string>>{
                                {"a-file-name-past-the-limit.txt", "a-file-name-past-the-limit.txt"},
                                {"folder-past-the-limit", "folder-past-the-limit"}}));
  // Unlike a folder that is too deep, one whose path is too long adds no unseen prefix; the place
  // alone stands for it.
  EXPECT_TRUE(s.unseen_prefixes.empty());
}

TEST(FilesScan, RefusedNamesAreLookedIntoUnlessHidden) {
  struct Case {
    const char* name;
    const char* made;  // a file, or a folder when it ends in "/"
    bool looked_into;
  };
  // The ".proposed" ending takes a file out but not a folder, hence the two different answers for
  // names starting with "d\xe9". The literal with U+0085 is split because "b" is a hex digit and
  // would otherwise be read as part of the escape.
  const Case cases[] = {
      {"a Latin-1 folder", "caf\xe9/", true},
      {"a Latin-1 file", "r\xe9sum\xe9.txt", true},
      {"a folder with a backslash", "a\\b/", true},
      {"a file with a tab", "x\ty.txt", true},
      {"a folder with U+0085", "a\xc2\x85" "b/", true},
      {"a hidden file with ESC", ".\x1b.txt", false},
      {"a Latin-1 folder that takes part although its name ends so", "d\xe9.proposed/", true},
      {"a hidden Latin-1 folder", ".caf\xe9/", false},
      {"a Latin-1 file that takes no part", "d\xe9.docx.proposed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string made = c.made;
    // The file two levels down shows that nothing inside a refused folder is listed, not even
    // under a subfolder with an ordinary name.
    if (made.ends_with('/')) {
      fs::create_directories(t / made / "sub");
      write_file(t / made / "sub/x.txt", "x");
    } else {
      write_file(t / made, "x");
    }
    write_file(t / "plain.txt", "x");
    FilesScan s = mo::sync::scan_files_folder_blocking(t.path(), 20'000);
    EXPECT_EQ(listed(s), std::vector<std::string>{"plain.txt"});
    // Nothing is held as unseen: the place holds only what it holds.
    EXPECT_TRUE(s.unseen_prefixes.empty());
    EXPECT_TRUE(may_hold_any(s).empty());
    // A place is named without a trailing slash, so the marker that means "folder" in the table is
    // cut off before comparing.
    const std::string raw = made.ends_with('/') ? made.substr(0, made.size() - 1) : made;
    std::vector<std::pair<std::string, std::string>> refused;
    if (c.looked_into) refused.emplace_back(mo::text::to_valid_utf8(raw), raw);
    EXPECT_EQ(looked_into(s), refused);
  }
}

// A folder that cannot be listed, or listed but not entered, may hold any
// file: it is unseen, one of the places that may hold any, and named.
TEST(FilesScan, AFolderThatCannotBeReadIsNamedAndMayHoldAny) {
  // Mode 0000 stops the listing itself. Mode 0644 grants reading but not searching, so the names
  // come back while nothing below the folder can be opened.
  for (mode_t mode : {0000, 0644}) {
    SCOPED_TRACE(mode);
    TempDir t;
    fs::create_directories(t / "locked");
    write_file(t / "locked/in.txt", "x");
    write_file(t / "plain.txt", "x");
    FilesScan s;
    {
      // The guard lives only as long as the scan; the result is declared outside this block so
      // that the checks can run after the guard is gone.
      mo::testing::Unreadable hold({t / "locked"}, mode);
      s = mo::sync::scan_files_folder_blocking(t.path(), 20'000);
    }
    EXPECT_EQ(listed(s), std::vector<std::string>{"plain.txt"});
    EXPECT_EQ(s.unseen_prefixes, std::vector<std::string>{"locked/"});
    EXPECT_EQ(may_hold_any(s), std::vector<std::string>{"locked/"});
    EXPECT_EQ(s.skipped, (std::vector<SkippedFile>{{"locked", SkipWhy::unreadable()}}));
  }
}

// Folders waiting to be read do not each hold a descriptor: a folder of
// more folders than the process may open at once is read whole.
TEST(FilesScan, AWideFolderIsReadWhole) {
  TempDir t;
  // With 300 folders against the 128 descriptors allowed below, keeping one open for each waiting
  // folder would run out before the end.
  constexpr int kFolders = 300;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(t / ("f" + std::to_string(i)));
    write_file(t / ("f" + std::to_string(i)) / "in.txt", "x");
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again straight after the scan, before any check runs.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  FilesScan s = mo::sync::scan_files_folder_blocking(t.path(), 20'000);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(s.files.size(), static_cast<size_t>(kFolders));
  EXPECT_TRUE(s.unseen_prefixes.empty());
  EXPECT_TRUE(s.skipped.empty());
}

// Five files against a cap of 2 leave two listed. Which two is not checked, and the empty prefix
// says that any other path may exist unseen.
TEST(FilesScan, PastTheCapFilesAreLeftOutUnderOneEmptyPrefix) {
  TempDir t;
  for (int i = 0; i < 5; ++i) write_file(t / ("f" + std::to_string(i)), "x");
  FilesScan s = mo::sync::scan_files_folder_blocking(t.path(), 2);
  EXPECT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.unseen_prefixes, std::vector<std::string>{""});
}

TEST(FilesScan, ProjectPathRules) {
  using mo::sync::is_ignored_project_path;
  using mo::sync::is_plain_project_path;
  // One hidden folder anywhere in the path is enough, even when the file's own name is ordinary.
  EXPECT_TRUE(is_ignored_project_path("notes/.cache/x.txt"));
  EXPECT_TRUE(is_ignored_project_path(".trash/a.pdf"));
  EXPECT_TRUE(is_ignored_project_path("draft.docx.proposed"));
  EXPECT_FALSE(is_ignored_project_path("a..b/c.txt"));
  EXPECT_FALSE(is_ignored_project_path("dir/file.proposed.txt"));
  for (const char* ok : {"a", "a/b.txt", "a..b/c", "x y/ü.txt"}) EXPECT_TRUE(is_plain_project_path(ok)) << ok;
  // The refused forms are the empty path, empty parts from a doubled, leading or trailing slash,
  // parts that are exactly "." or "..", and any backslash. Two dots inside a longer name, as in
  // "a..b", are fine.
  for (const char* bad : {"", "a//b", "./b", "a/./b", "../x", "a/..", "a\\b", "/abs", "a/"})
    EXPECT_FALSE(is_plain_project_path(bad)) << bad;
}

TEST(FilesScan, DateTextAndNameSplit) {
  using mo::sync::date_text;
  EXPECT_EQ(date_text(kJan5), "2026-01-05");
  EXPECT_EQ(date_text(kJan5 + 86'399), "2026-01-05");
  EXPECT_EQ(date_text(0), "1970-01-01");
  // Days have to be rounded down, not towards zero: one second before 1970 belongs to the day
  // before, while truncating -1 / 86,400 gives day 0.
  EXPECT_EQ(date_text(-1), "1969-12-31");
  EXPECT_EQ(date_text(253'402'300'799), "9999-12-31");
  // One second later the year would need five digits, so the fixed text is returned. The smallest
  // 64-bit value must end there too, without overflowing on the way.
  EXPECT_EQ(date_text(253'402'300'800), "unknown-date");
  EXPECT_EQ(date_text(std::numeric_limits<int64_t>::min()), "unknown-date");

  struct Case {
    std::string name, stem, ext;
  };
  const std::string long_ext = "." + std::string(16, 'x');  // 17 bytes with the dot
  // Only the last dot splits, and a leading dot does not count. With its dot an extension may take
  // 16 bytes: fifteen "y" still split off, while sixteen "x" make 17 and stay in the stem.
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".bashrc", ".bashrc", ""},
      {"Makefile", "Makefile", ""},
      {"a" + long_ext, "a" + long_ext, ""},
      {"a." + std::string(15, 'y'), "a", "." + std::string(15, 'y')},
  };
  for (const Case& c : cases) {
    auto parts = mo::sync::split_name_extension(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.ext, c.ext) << c.name;
  }
}

TEST(FilesScan, TrashKeepsFoldersAndNeverReplaces) {
  TempDir t;
  // Creates the file anew on every call, so the same path can be trashed repeatedly, and checks
  // that the original is gone afterwards.
  auto trash = [&](const std::string& rel, const std::string& bytes) {
    fs::create_directories((t / rel).parent_path());
    write_file(t / rel, bytes);
    auto r = mo::sync::move_to_trash(t.path(), rel, kJan5);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_FALSE(fs::exists(t / rel));
  };
  // The same path goes to the trash three times on one date: the first keeps its name, the second
  // gets the date, and the third gets the date and a counter starting at 2.
  trash("a/b/report.pdf", "one");
  trash("a/b/report.pdf", "two");
  trash("a/b/report.pdf", "three");
  EXPECT_EQ(read_file(t / ".trash/a/b/report.pdf"), "one");
  EXPECT_EQ(read_file(t / ".trash/a/b/report (deleted 2026-01-05).pdf"), "two");
  EXPECT_EQ(read_file(t / ".trash/a/b/report (deleted 2026-01-05) (2).pdf"), "three");

  trash("archive.tar.gz", "1");
  trash("archive.tar.gz", "2");
  EXPECT_EQ(read_file(t / ".trash/archive.tar (deleted 2026-01-05).gz"), "2");
  // With its dot this ending is 21 bytes, too long for an extension, so the date goes after the
  // whole name rather than before the last dot.
  const std::string longname = "n." + std::string(20, 'e');
  trash(longname, "1");
  trash(longname, "2");
  EXPECT_EQ(read_file(t / (".trash/" + longname + " (deleted 2026-01-05)")), "2");

  write_file(t / "keep.txt", "k");
  // The root here is "a", so "../keep.txt" would reach the file just written next to it. It must
  // be refused and left in place.
  for (const char* bad : {"../keep.txt", "a//b/report.pdf", "a\\b"}) {
    auto r = mo::sync::move_to_trash(t / "a", bad, kJan5);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "unsafe path");
  }
  EXPECT_TRUE(fs::exists(t / "keep.txt"));
}

TEST(FilesScan, LeftoversAreNotedByTheirExactNames) {
  TempDir t;
  fs::create_directories(t / "sub");
  for (const char* kept : {".mo-download-0123abcd", "sub/.mo-download-89abcdef.part", ".mo-probe-00ff00ff"})
    write_file(t / kept, "x");
  // Each name misses the pattern in one way: capital hex digits, seven or nine digits instead of
  // eight, another ending, another word, or ".part", which is accepted after a download name but
  // not after a probe name.
  for (const char* other : {".mo-download-0123ABCD", ".mo-download-0123abc", ".mo-download-0123abcde",
                            ".mo-download-0123abcd.tmp", ".mo-tmp-0123abcd", ".mo-probe-00ff00ff.part",
                            ".mo-probe-00ff00f"})
    write_file(t / other, "x");
  fs::create_directories(t / ".mo-download-fedcba98");  // a folder is no leftover
  FilesScan s = mo::sync::scan_files_folder_blocking(t.path(), 20'000);
  std::vector<std::string> leftovers = s.leftovers;
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(leftovers, (std::vector<std::string>{".mo-download-0123abcd", ".mo-probe-00ff00ff",
                                                  "sub/.mo-download-89abcdef.part"}));
  // Both the leftovers and the near misses start with a dot, so none of them counts as a file.
  EXPECT_TRUE(s.files.empty());
}

}  // namespace
