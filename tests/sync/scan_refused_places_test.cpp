// What the scan refuses to read by its name or its depth is a place it did
// not look at: known PDFs that may be in there are not gone, and the place
// is named (a lossy rendering of a name) in the skipped list.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sync/scan.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mo::sync::FolderScan;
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
  };
  const std::string deep = levels(33);
  const Case cases[] = {
      {"a folder renamed to a Latin-1 name", "caf\xe9/known.pdf",
       {{"caf\ufffd/", RefusedReason::NonUtf8Name, std::nullopt}}, {"caf\ufffd/"}},
      {"a PDF renamed to a Latin-1 name", "R\xe9sum\xe9.pdf",
       {{"R\ufffdsum\ufffd.pdf", RefusedReason::NonUtf8Name, std::nullopt}}, {"R\ufffdsum\ufffd.pdf"}},
      {"a PDF moved past the depth limit", deep + "/known.pdf",
       {{deep, RefusedReason::TooDeep, std::nullopt}}, {deep + "/"}},
      // Hidden and partial names stay out whatever their bytes, and other
      // files are nothing to the scan.
      {"a hidden folder and a text file with Latin-1 names", "", {}, {}},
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
    const std::vector<std::string> found =
        c.moved_to.empty() ? std::vector<std::string>{"known.pdf", "other.pdf"} : std::vector<std::string>{"other.pdf"};
    EXPECT_EQ(refused_scan_paths(s->files), found);
    // What is not found is removed; the caller holds it while there are
    // places the scan could not look at.
    EXPECT_EQ(s->removed_files.size() + s->files.size() + s->unread_files.size(), 2u);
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
