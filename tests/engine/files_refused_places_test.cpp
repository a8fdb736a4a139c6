// Files the walk cannot name or reach are not files the user deleted: a
// folder or file renamed to a name that is not text (or holds "\"), and a
// folder moved past the depth limit, keep the service's copies, the entries
// and the local bytes while they last, are named in the skipped list, and
// once mended the files are in step again with nothing sent either way.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sync/files_scan.h"
#include "files_fixture.h"

namespace {

namespace fs = std::filesystem;
using mo::sync::SkippedFile;
using mo::sync::SkipWhy;
using mo::testing::FilesHarness;

std::string levels(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "d" + std::to_string(i) + "/";
  return out;
}

const std::vector<std::string> kKnown = {"docs/a.txt", "docs/sub/b.txt", "top.txt"};

}  // namespace

TEST(FilesRefusedPlaces, KnownFilesInThemAreNeverDeleted) {
  const std::string deep = levels(33);
  struct Case {
    const char* name;
    std::string from, to;  // renamed or moved (folders made as needed)
    SkippedFile named;     // how the skipped list names the place
  };
  const Case cases[] = {
      {"a folder renamed to a Latin-1 name", "docs", "d\xe9" "cs",
       {"d\ufffd" "cs", SkipWhy::unsafe_path()}},
      {"a file renamed to a Latin-1 name", "docs/a.txt", "docs/\xe9t\xe9.txt",
       {"docs/\ufffdt\ufffd.txt", SkipWhy::unsafe_path()}},
      {"a file moved into a Latin-1 folder", "top.txt", "caf\xe9/top.txt",
       {"caf\ufffd", SkipWhy::unsafe_path()}},
      {"a folder renamed with a backslash", "docs", "do\\cs", {"do\\cs", SkipWhy::unsafe_path()}},
      {"a folder moved past the depth limit", "docs", deep + "docs",
       {deep.substr(0, deep.size() - 1), SkipWhy::refused(std::string(mo::sync::kFilesTooDeep))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilesHarness f;
    for (const std::string& p : kKnown) {
      f.write_local(p, "bytes of " + p);
      f.synced_entry(p, "bytes of " + p);
      f.service.put(p, "bytes of " + p);
    }
    const fs::path root = f.files_dir();
    fs::create_directories((root / c.to).parent_path());
    fs::rename(root / c.from, root / c.to);

    for (int pass = 0; pass < 2; ++pass) {
      auto report = f.pass_real();
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(report->skipped, std::vector<SkippedFile>{c.named});
      EXPECT_TRUE(report->deleted_remote.empty()) << ::testing::PrintToString(report->deleted_remote);
      EXPECT_TRUE(report->downloaded.empty()) << ::testing::PrintToString(report->downloaded);
      EXPECT_TRUE(report->trashed.empty());
    }
    EXPECT_TRUE(f.service.deletes().empty()) << ::testing::PrintToString(f.service.deletes());
    EXPECT_EQ(f.entry_paths(), kKnown);
    for (const std::string& p : kKnown) EXPECT_EQ(f.service.bytes(p), "bytes of " + p) << p;

    // Mended: everything is where it was and in step, nothing goes either way.
    fs::rename(root / c.to, root / c.from);
    const fs::path made = *fs::path(c.to).begin();
    if (made != *fs::path(c.from).begin()) fs::remove_all(root / made);  // the folders it went into
    auto mended = f.pass_real();
    ASSERT_TRUE(mended) << mended.error().message;
    EXPECT_TRUE(mended->skipped.empty());
    EXPECT_TRUE(mended->downloaded.empty());
    EXPECT_TRUE(mended->uploaded.empty());
    EXPECT_EQ(mended->unchanged, kKnown.size());
    EXPECT_TRUE(f.service.deletes().empty());
    EXPECT_EQ(f.entry_paths(), kKnown);

    // And a deletion the user makes then goes through.
    fs::remove(root / "top.txt");
    auto after = f.pass_real();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(f.service.deletes(), std::vector<std::string>{"top.txt"});
  }
}

// A hidden folder takes no part in the sync, whatever its bytes: moving
// files in there takes them out of the sync like any hidden folder does.
TEST(FilesRefusedPlaces, HiddenNamesHoldNothing) {
  FilesHarness f;
  for (const std::string& p : kKnown) {
    f.write_local(p, "bytes of " + p);
    f.synced_entry(p, "bytes of " + p);
    f.service.put(p, "bytes of " + p);
  }
  fs::rename(f.files_dir() / "docs", f.files_dir() / ".d\xe9");
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(f.service.deletes(), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
}
