// What the scan refuses to read by its name or its depth is a place it did
// not look at, named (a lossy rendering of a name) in the skipped list; it
// is looked into by its bytes only, and holds the known PDFs whose bytes
// are in there, no others.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "core/base/crypto.h"
#include "core/sync/refused_places.h"
#include "core/sync/scan.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mo::sync::FolderScan;
using mo::sync::HeldFile;
using mo::sync::ScanLimits;
using mo::sync::ScannedFile;
using mo::sync::SkippedPdf;
using RefusedReason = mo::sync::ScanSkipReason;

std::vector<std::string> refused_scan_paths(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

void put_refused(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  mo::testing::write_file(p, bytes);
}

std::string levels(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i == 1 ? "d" : "/d");
  return out;
}

}  // namespace

TEST(ScanRefusedPlaces, RefusedNamesAndDepthsAreUnreadPlaces) {
  struct Case {
    const char* name;
    std::string moved_to;  // where known.pdf goes; "" leaves it
    std::vector<SkippedPdf> skipped;
    std::vector<std::string> places;
    std::vector<HeldFile> held;
  };
  const std::string deep = levels(33);
  const Case cases[] = {
      {"a folder renamed to a Latin-1 name", "caf\xe9/known.pdf",
       {{"caf\ufffd/", RefusedReason::NonUtf8Name, std::nullopt}}, {"caf\ufffd/"},
       {{"known.pdf", "caf\ufffd/", RefusedReason::NonUtf8Name}}},
      {"a PDF renamed to a Latin-1 name", "R\xe9sum\xe9.pdf",
       {{"R\ufffdsum\ufffd.pdf", RefusedReason::NonUtf8Name, std::nullopt}}, {"R\ufffdsum\ufffd.pdf"},
       {{"known.pdf", "R\ufffdsum\ufffd.pdf", RefusedReason::NonUtf8Name}}},
      {"a PDF moved past the depth limit", deep + "/known.pdf",
       {{deep, RefusedReason::TooDeep, std::nullopt}}, {deep + "/"},
       {{"known.pdf", deep, RefusedReason::TooDeep}}},
      // Hidden and partial names stay out whatever their bytes, and other
      // files are nothing to the scan.
      {"a hidden folder and a text file with Latin-1 names", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    put_refused(root / "known.pdf", "%PDF-1.4 known");
    put_refused(root / "other.pdf", "%PDF-1.4 other");
    put_refused(root / ".caf\xe9/x.pdf", "%PDF-1.4 hidden");
    put_refused(root / "notes-\xe9.txt", "text");
    auto first = mo::sync::scan_folder(root, {}, {});
    ASSERT_TRUE(first);
    const std::vector<ScannedFile> known = first->files;
    ASSERT_EQ(known.size(), 2u);
    if (!c.moved_to.empty()) {
      fs::create_directories((root / c.moved_to).parent_path());
      fs::rename(root / "known.pdf", root / c.moved_to);
    }
    auto s = mo::sync::scan_folder(root, ScanLimits{}, known);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->skipped, c.skipped);
    EXPECT_EQ(s->unread_places, c.places);
    EXPECT_EQ(s->held, c.held);
    const std::vector<std::string> found =
        c.moved_to.empty() ? std::vector<std::string>{"known.pdf", "other.pdf"} : std::vector<std::string>{"other.pdf"};
    EXPECT_EQ(refused_scan_paths(s->files), found);
    // What is not found is removed; the caller holds it while the place
    // holding it stays.
    EXPECT_EQ(s->removed_files.size() + s->files.size() + s->unread_files.size(), 2u);
  }
}

// A known PDF deleted while a refused place is there is gone, unless the
// place holds its bytes: a copy under a refused name holds it, a PDF of the
// same size with other bytes does not, nor does a folder of photos or a PDF
// whose name takes no part in the scan.
TEST(ScanRefusedPlaces, TheyHoldOnlyTheBytesTheyHold) {
  struct Case {
    const char* name;
    std::string made;  // under the root
    bool copy;         // known.pdf's bytes (with a time of its own), else other bytes of its size
    bool held;
  };
  const Case cases[] = {
      {"a copy in a Latin-1 folder", "caf\xe9/copy.pdf", true, true},
      {"a copy under a Latin-1 name past the depth limit", levels(33) + "/c\xf3pia.pdf", true, true},
      {"other bytes of its size in a Latin-1 folder", "caf\xe9/other.pdf", false, false},
      {"photos in a Latin-1 folder", "Fotos \xe9t\xe9/img 1.jpg", true, false},
      {"a hidden copy in a Latin-1 folder", "caf\xe9/.copy.pdf", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    put_refused(root / "known.pdf", "%PDF-1.4 known");
    auto first = mo::sync::scan_folder(root, {}, {});
    ASSERT_TRUE(first);
    put_refused(root / c.made, c.copy ? "%PDF-1.4 known" : "%PDF-1.4 KNOWN");
    // Not the time of known.pdf: only its bytes can tell.
    fs::last_write_time(root / c.made, fs::last_write_time(root / "known.pdf") + std::chrono::seconds(10));
    fs::remove(root / "known.pdf");
    auto s = mo::sync::scan_folder(root, ScanLimits{}, first->files);
    ASSERT_TRUE(s);
    EXPECT_EQ(refused_scan_paths(s->removed_files), std::vector<std::string>{"known.pdf"});
    EXPECT_EQ(s->held.size(), c.held ? 1u : 0u);
  }
}

// A folder at the depth limit is listed; a folder whose Latin-1 name sits
// below a readable one is named with its whole path.
TEST(ScanRefusedPlaces, PlacesAreNamedWithTheirPath) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const std::string at32 = levels(32);
  put_refused(root / at32 / "found.pdf", "%PDF-1.4 a");
  put_refused(root / "a/b/\xff\xfe/x.pdf", "%PDF-1.4 b");
  auto s = mo::sync::scan_folder(root, {}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(refused_scan_paths(s->files), std::vector<std::string>{at32 + "/found.pdf"});
  EXPECT_EQ(s->skipped, (std::vector<SkippedPdf>{{"a/b/\ufffd\ufffd/", RefusedReason::NonUtf8Name, std::nullopt}}));
  EXPECT_EQ(s->unread_places, std::vector<std::string>{"a/b/\ufffd\ufffd/"});
}

// The look itself: a file of a sought size and time is that file; one of
// its size with another time is read and compared; and a file whose bytes
// were never known may be any file of its size.
TEST(ScanRefusedPlaces, TheLookFindsByTimeThenByBytes) {
  mo::testing::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  put_refused(root / "caf\xe9/a.txt", "twelve bytes");
  struct stat st {};
  ASSERT_EQ(::stat((root / "caf\xe9/a.txt").c_str(), &st), 0);
  const int64_t t = mo::sync::file_time_nanos(st.st_mtim);
  const std::string same = mo::crypto::sha256_hex("twelve bytes");
  const std::string other = mo::crypto::sha256_hex("TWELVE BYTES");
  struct Case {
    const char* name;
    mo::sync::SoughtFile sought;
    bool found;
  };
  const Case cases[] = {
      {"its size and time, whatever bytes were known", {other, 12, t}, true},
      {"its bytes under another time", {same, 12, t + 1}, true},
      {"other bytes of its size under another time", {other, 12, t + 1}, false},
      {"bytes never known, its size", {"", 12, t + 1}, true},
      {"bytes never known, another size", {"", 13, t}, false},
  };
  const std::vector<mo::sync::RefusedPlace> places = {{"caf\ufffd", "caf\xe9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto look = mo::sync::look_into_refused_places(root.string(), places, {c.sought},
                                                   [](std::string_view, bool) { return true; });
    ASSERT_EQ(look.found.size(), 1u);
    EXPECT_EQ(look.found[0].has_value(), c.found);
    EXPECT_FALSE(look.unreadable);
  }
}
