#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "core/base/crypto.h"
#include "core/sync/scan.h"
#include "support/temp_dir.h"
#include "support/unreadable.h"

namespace {
// The modification time of a file as the scan reads it (no link followed).
std::optional<timespec> fs_mtime(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}
}  // namespace

using mo::sync::is_ignored_name;

TEST(IgnoredNames, HiddenLockAndPartialFiles) {
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      {".git", true},
      {".a.pdf", true},
      {".", true},
      {"~$report.docx", true},
      {"~report.pdf", false},
      {"a.pdf.part", true},
      {"a.PART", true},
      {"b.Download", true},
      {"x.crdownload", true},
      {"x.partial", true},
      {"x.TMP", true},
      {"x.tmp.pdf", false},
      {"paper.pdf", false},
      {"part", false},
      {"tmp", false},
      {"Ünïcode.Part", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ignored_name(c.name), c.ignored) << '"' << c.name << '"';
}

// ---- the walk, on real trees

namespace {

namespace fs = std::filesystem;
using mo::sync::FolderScan;
using mo::sync::ScanLimits;
using mo::sync::ScannedFile;
using mo::sync::ScanSkipReason;
using mo::sync::SkippedPdf;
using mo::sync::scan_folder;
using mo::testing::write_file;
using R = ScanSkipReason;

std::vector<std::string> paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(tmp.path()) / "root"; fs::create_directories(root); }
  fs::path file(const std::string& rel, const std::string& bytes = "%PDF-1.4 x") {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  FolderScan scan(const ScanLimits& limits = {}, const std::vector<ScannedFile>& known = {}) {
    auto r = scan_folder(root, limits, known);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FolderScan{};
  }
  mo::testing::TempDir tmp;
  fs::path root;
};

TEST_F(Scan, FindsPdfsAndReportsWhatItLeavesOut) {
  file("b.pdf", "bee");
  file("A.PDF", "ay");
  file("notes.txt");
  file(".git/x.pdf");
  file(".hidden.pdf");
  file("a.pdf.part");
  file("~$a.pdf");
  file("b.Download");
  file("files/x.pdf");      // the project's files area at the top: left out
  file("MORSELLA/y.pdf");   // the mirror at the top: left out
  file("x/Files/z.pdf");    // below the top it is an ordinary folder
  file("x/Morsella.pdf");
  fs::create_directories(tmp.path() / "outside");
  write_file(tmp.path() / "outside" / "o.pdf", "out");
  fs::create_symlink(root / "b.pdf", root / "link-in.pdf");
  fs::create_symlink(tmp.path() / "outside" / "o.pdf", root / "link-out.pdf");
  fs::create_symlink(root / "missing.pdf", root / "dangling.pdf");
  fs::create_symlink(root / "missing", root / "dangling-folder");   // not a PDF name: silent
  fs::create_directory_symlink(tmp.path() / "outside", root / "docs");
  fs::create_directory_symlink(root / "x", root / "x-again.pdf");
  fs::create_directory_symlink(root, tmp.path() / "root-link");
  ASSERT_EQ(::mkfifo((root / "p.pdf").c_str(), 0600), 0);
  write_file(root / "bad\xff.pdf", "?");
  write_file(root / "bad\xfe.txt", "?");

  FolderScan s = scan();
  EXPECT_EQ(paths(s.files),
            (std::vector<std::string>{"A.PDF", "b.pdf", "link-in.pdf", "x/Files/z.pdf", "x/Morsella.pdf"}));
  EXPECT_EQ(s.files[1].sha256, mo::crypto::sha256_hex("bee"));
  EXPECT_EQ(s.files[2].sha256, mo::crypto::sha256_hex("bee"));  // read through the link
  EXPECT_EQ(s.files[1].size, 3u);
  EXPECT_EQ(s.files[0].mtime, mo::sync::file_time_nanos(fs_mtime(root / "A.PDF")));
  EXPECT_EQ(s.skipped, (std::vector<SkippedPdf>{{"bad\ufffd.pdf", R::NonUtf8Name, std::nullopt},
                                                {"dangling.pdf", R::SymlinkOutside, std::nullopt},
                                                {"docs", R::SymlinkDir, std::nullopt},
                                                {"link-out.pdf", R::SymlinkOutside, std::nullopt},
                                                {"x-again.pdf", R::SymlinkDir, std::nullopt}}));
  EXPECT_EQ(s.new_files, s.files);
  EXPECT_TRUE(s.changed_files.empty() && s.unchanged_files.empty() && s.removed_files.empty());
  EXPECT_EQ(s.hashed_count, 5u);

  // The same tree named through a link to the root scans the same.
  auto via = scan_folder(tmp.path() / "root-link", {}, {});
  ASSERT_TRUE(via);
  EXPECT_EQ(via->files, s.files);
}

TEST_F(Scan, SizeLimitIsInclusive) {
  // Sparse files: 64 MiB on disk costs nothing.
  fs::path at = file("at-limit.pdf", "");
  fs::resize_file(at, 67'108'864);
  fs::path over = file("over.pdf", "");
  fs::resize_file(over, 67'108'865);
  FolderScan s = scan();
  ASSERT_EQ(paths(s.files), std::vector<std::string>{"at-limit.pdf"});
  mo::crypto::Sha256 zeros;
  std::string block(1 << 20, '\0');
  for (int i = 0; i < 64; ++i) zeros.update(block);
  EXPECT_EQ(s.files[0].sha256, zeros.hex());
  EXPECT_EQ(s.skipped, (std::vector<SkippedPdf>{{"over.pdf", R::TooLarge, 67'108'865}}));
}

TEST_F(Scan, DepthAndCountLimits) {
  std::string deep;
  for (int i = 1; i <= 33; ++i) deep += (i == 1 ? "d" : "/d");
  // deep has 33 levels: the folder at level 32 is listed, its child is too deep.
  std::string at32 = deep.substr(0, deep.size() - 2);
  file(at32 + "/found.pdf");
  file(deep + "/lost.pdf");
  FolderScan s = scan();
  EXPECT_EQ(paths(s.files), std::vector<std::string>{at32 + "/found.pdf"});
  EXPECT_EQ(s.skipped, (std::vector<SkippedPdf>{{deep, R::TooDeep, std::nullopt}}));

  fs::remove_all(root / "d");
  for (const char* n : {"e.pdf", "a.pdf", "c/x.pdf", "b.pdf", "c.pdf"}) file(n, n);
  FolderScan few = scan(ScanLimits{67'108'864, 32, 3});
  EXPECT_EQ(paths(few.files), (std::vector<std::string>{"a.pdf", "b.pdf", "c.pdf"}));
  EXPECT_EQ(few.skipped, (std::vector<SkippedPdf>{{"c/x.pdf", R::TooMany, 7}, {"e.pdf", R::TooMany, 5}}));
  EXPECT_EQ(few.hashed_count, 3u);
}

TEST_F(Scan, KnownFilesAreComparedAndReused) {
  file("same.pdf", "same");
  file("edited.pdf", "v1");
  file("touched.pdf", "t1");
  file("gone.pdf", "bye");
  FolderScan first = scan();
  ASSERT_EQ(first.hashed_count, 4u);

  // A rescan given the first scan's files reads nothing.
  FolderScan again = scan({}, first.files);
  EXPECT_EQ(again.hashed_count, 0u);
  EXPECT_EQ(again.unchanged_files, first.files);

  // Same size and time but other bytes: trusted as unchanged without reading.
  fs::path touched = root / "touched.pdf";
  auto when = fs::last_write_time(touched);
  write_file(touched, "t2");
  fs::last_write_time(touched, when);
  write_file(root / "edited.pdf", "v2 longer");
  fs::remove(root / "gone.pdf");
  file("new.pdf", "new");
  ScannedFile stranger{"elsewhere/old.pdf", std::string(64, 'a'), 1, 1};
  std::vector<ScannedFile> known = first.files;
  known.push_back(stranger);

  FolderScan s = scan({}, known);
  EXPECT_EQ(paths(s.files), (std::vector<std::string>{"edited.pdf", "new.pdf", "same.pdf", "touched.pdf"}));
  EXPECT_EQ(paths(s.new_files), std::vector<std::string>{"new.pdf"});
  EXPECT_EQ(paths(s.changed_files), std::vector<std::string>{"edited.pdf"});
  EXPECT_EQ(paths(s.unchanged_files), (std::vector<std::string>{"same.pdf", "touched.pdf"}));
  EXPECT_EQ(s.unchanged_files[1].sha256, mo::crypto::sha256_hex("t1"));
  EXPECT_EQ(paths(s.removed_files), (std::vector<std::string>{"elsewhere/old.pdf", "gone.pdf"}));
  EXPECT_EQ(s.removed_files[0], stranger);  // handed back exactly as given
  EXPECT_EQ(s.hashed_count, 2u);
}

// What the scan could not look at this time is not gone: a subfolder it
// cannot list (a mount that failed, a permission taken away), a known PDF
// changed on disk that it cannot read, PDFs past the cap, and a known PDF
// grown past the size limit.
TEST_F(Scan, KnownFilesItCannotReadAreNotGone) {
  for (const char* n : {"a.pdf", "grown.pdf", "sub/in.pdf", "sub/deeper/in2.pdf", "subway.pdf", "locked.pdf", "z.pdf"})
    file(n, n);
  const std::vector<ScannedFile> known = scan().files;
  fs::remove(root / "a.pdf");               // gone for real
  file("locked.pdf", "rewritten, longer");  // changed, and then unreadable
  file("grown.pdf", std::string(40, 'g'));  // past the 20-byte limit below
  FolderScan s;
  {
    mo::testing::Unreadable locked({root / "sub", root / "locked.pdf"});
    s = scan(ScanLimits{20, 32, 2}, known);  // z.pdf falls past the cap
  }
  EXPECT_EQ(paths(s.files), std::vector<std::string>{"subway.pdf"});
  EXPECT_EQ(s.skipped, (std::vector<SkippedPdf>{{"grown.pdf", R::TooLarge, 40},
                                                {"locked.pdf", R::Unreadable, 17},
                                                {"sub/", R::Unreadable, std::nullopt},
                                                {"z.pdf", R::TooMany, 5}}));
  EXPECT_EQ(paths(s.removed_files), std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(paths(s.unread_files),
            (std::vector<std::string>{"grown.pdf", "locked.pdf", "sub/deeper/in2.pdf", "sub/in.pdf", "z.pdf"}));
  EXPECT_EQ(s.unread_files[0], known[1]);  // handed back as given
}

// Whatever its name, a place the scan could not look at holds what it held:
// a folder that can be listed but not entered (mode 0644, as `chmod -R 644`
// leaves every folder) with PDFs one and two levels down, and a link to a
// PDF in a folder that cannot be entered. Nothing below is reported gone.
TEST_F(Scan, WhatCannotBeEnteredIsUnreadWhateverItsName) {
  struct Case {
    const char* name;
    std::vector<std::string> locked;  // relative paths given the mode
    mode_t mode;
    std::vector<SkippedPdf> skipped;
    std::vector<std::string> unread;  // known files
    std::vector<std::string> places;
  };
  const Case cases[] = {
      {"a subfolder listable, not searchable", {"sub"}, 0644,
       {{"sub/", R::Unreadable, std::nullopt}},
       {"sub/a.pdf", "sub/inner/c.pdf", "sub/inner/deeper/b.pdf"}, {"sub/"}},
      {"a folder inside it listable, not searchable", {"sub/inner"}, 0644,
       {{"sub/inner/", R::Unreadable, std::nullopt}},
       {"sub/inner/c.pdf", "sub/inner/deeper/b.pdf"}, {"sub/inner/"}},
      {"a link into a folder that cannot be entered", {"locked"}, 0,
       {{"link.pdf", R::Unreadable, std::nullopt}, {"locked/", R::Unreadable, std::nullopt}},
       {"link.pdf", "locked/target.pdf"}, {"link.pdf", "locked/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    for (const char* n : {"top.pdf", "sub/a.pdf", "sub/inner/c.pdf", "sub/inner/deeper/b.pdf", "locked/target.pdf"})
      file(n, n);
    fs::create_symlink(root / "locked/target.pdf", root / "link.pdf");
    const std::vector<ScannedFile> known = scan().files;
    ASSERT_EQ(known.size(), 6u);
    std::vector<fs::path> locked;
    for (const std::string& l : c.locked) locked.push_back(root / l);
    FolderScan s;
    {
      mo::testing::Unreadable hold(locked, c.mode);
      s = scan({}, known);
    }
    EXPECT_EQ(s.skipped, c.skipped);
    EXPECT_EQ(paths(s.unread_files), c.unread);
    EXPECT_EQ(s.unread_places, c.places);
    EXPECT_TRUE(s.removed_files.empty()) << ::testing::PrintToString(paths(s.removed_files));
    EXPECT_EQ(s.files.size() + s.unread_files.size(), known.size());
  }
}

// A root that can be listed but not entered gives nothing to go by: the
// scan fails as for a root that cannot be listed.
TEST_F(Scan, ARootThatCannotBeEnteredFails) {
  file("a.pdf");
  for (mode_t mode : {0000, 0644}) {
    mo::testing::Unreadable hold({root}, mode);
    auto s = scan_folder(root, {}, {});
    ASSERT_FALSE(s) << mode;
    EXPECT_EQ(s.error(), std::errc::permission_denied);
  }
}

TEST_F(Scan, RootThatCannotBeScannedFails) {
  EXPECT_EQ(scan_folder(root / "missing", {}, {}).error(), std::errc::no_such_file_or_directory);
  fs::path f = file("plain.pdf");
  EXPECT_EQ(scan_folder(f, {}, {}).error(), std::errc::not_a_directory);
  EXPECT_TRUE(scan().skipped.empty());  // the empty case stays clean
}

TEST(FileHash, PipesFailAtOnceAndFilesHashWhole) {
  mo::testing::TempDir tmp;
  fs::path pipe = tmp.path() / "p.pdf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Nothing ever writes to the pipe: a blocking read would hang the test.
  EXPECT_EQ(mo::crypto::sha256_file_hex(pipe.string()).error(), mo::crypto::not_regular_file());
  EXPECT_EQ(mo::crypto::sha256_file_hex(tmp.path().string()).error(), mo::crypto::not_regular_file());
  EXPECT_EQ(mo::crypto::sha256_file_hex((tmp.path() / "none").string()).error(),
            std::errc::no_such_file_or_directory);

  std::string big(200'000, 'x');  // several buffers' worth
  write_file(tmp.path() / "big.pdf", big);
  EXPECT_EQ(mo::crypto::sha256_file_hex((tmp.path() / "big.pdf").string()).value(), mo::crypto::sha256_hex(big));
}

// ---- small pieces

TEST(ScanPieces, PdfNames) {
  for (const char* yes : {"a.pdf", "A.PDF", "x.Pdf", "\u00e9.pdf"}) EXPECT_TRUE(mo::sync::is_pdf_name(yes)) << yes;
  for (const char* no : {".pdf", "pdf", "a.pdfx", "a.pdf ", "a_pdf", ""}) EXPECT_FALSE(mo::sync::is_pdf_name(no)) << no;
}

TEST(ScanPieces, FileTimes) {
  using mo::sync::file_time_nanos;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(file_time_nanos(std::nullopt), 0);
  EXPECT_EQ(file_time_nanos(timespec{-1, 0}), -1'000'000'000);
  EXPECT_EQ(file_time_nanos(timespec{-1, 500'000'000}), -500'000'000);
  EXPECT_EQ(file_time_nanos(timespec{1'700'000'000, 5}), 1'700'000'000'000'000'005);
  EXPECT_EQ(file_time_nanos(timespec{1, 1'000'000'000}), 0);  // invalid nanoseconds
  EXPECT_EQ(file_time_nanos(timespec{1, -1}), 0);
  EXPECT_EQ(file_time_nanos(timespec{std::numeric_limits<time_t>::max(), 0}), kMax);
  EXPECT_EQ(file_time_nanos(timespec{std::numeric_limits<time_t>::min(), 0}), -kMax);
  EXPECT_EQ(file_time_nanos(timespec{-9'223'372'037, 0}), -kMax);  // past the floor by a little
}

TEST(ScanPieces, SkippedListJson) {
  using mo::sync::deserialize_skipped_pdfs;
  std::vector<SkippedPdf> list = {{"big/scan.pdf", R::TooLarge, 90'000'000}, {"old/", R::Unreadable, std::nullopt}};
  std::string text = mo::sync::serialize_skipped_pdfs(list);
  EXPECT_EQ(text,
            R"([{"path":"big/scan.pdf","reason":"too_large","size":90000000},)"
            R"({"path":"old/","reason":"unreadable","size":null}])");
  EXPECT_EQ(deserialize_skipped_pdfs(text).value(), list);
  EXPECT_EQ(mo::sync::serialize_skipped_pdfs({{"a/b", R::TooDeep, std::nullopt}}),
            R"([{"path":"a/b","reason":"too_deep","size":null}])");

  const char* reasons[] = {"too_large", "symlink_outside", "symlink_dir", "non_utf8_name",
                           "unreadable", "too_deep", "too_many"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(mo::sync::deserialize_scan_skip_reason(reasons[i]), static_cast<R>(i)) << reasons[i];
  EXPECT_EQ(mo::sync::deserialize_scan_skip_reason("too_big").error(),
            "unknown variant `too_big`, expected one of `too_large`, `symlink_outside`, `symlink_dir`, "
            "`non_utf8_name`, `unreadable`, `too_deep`, `too_many`");

  EXPECT_EQ(deserialize_skipped_pdfs(R"([{"reason":"too_deep","path":"x","extra":[1]}])").value(),
            (std::vector<SkippedPdf>{{"x", R::TooDeep, std::nullopt}}));
  // A PDF kept for the place that may hold it names that place; no other
  // record changes.
  const std::vector<SkippedPdf> held = {{"a.pdf", R::NonUtf8Name, std::nullopt, "caf\ufffd/"}};
  EXPECT_EQ(mo::sync::serialize_skipped_pdfs(held),
            "[{\"path\":\"a.pdf\",\"reason\":\"non_utf8_name\",\"size\":null,\"held_by\":\"caf\ufffd/\"}]");
  EXPECT_EQ(deserialize_skipped_pdfs(mo::sync::serialize_skipped_pdfs(held)).value(), held);
  EXPECT_EQ(deserialize_skipped_pdfs(R"([{"path":"x","reason":"too_deep","held_by":null}])").value(),
            (std::vector<SkippedPdf>{{"x", R::TooDeep, std::nullopt}}));
  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {R"([{"path":"x","path":"y","reason":"too_deep"}])", "duplicate field `path`"},
      {R"([{"path":"x","reason":"lost"}])", "unknown variant `lost`"},
      {R"([{"path":"x"}])", "missing field `reason`"},
      {R"([{"reason":"too_deep"}])", "missing field `path`"},
      {R"([{"path":"x","reason":"too_many","size":-1}])", "invalid"},
      {R"([{"path":"x","reason":"too_deep","held_by":3}])", "invalid type"},
      {R"({"path":"x"})", "invalid type"},
      {R"([] x)", "trailing"},
  };
  for (const Bad& b : bad) {
    auto r = deserialize_skipped_pdfs(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().display().find(b.error), std::string::npos) << b.text << ": " << r.error().display();
  }
}

}  // namespace
