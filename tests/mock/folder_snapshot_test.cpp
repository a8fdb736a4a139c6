/*
 * Checks how a folder is read into a list of paths and contents, and how two such lists are
 * compared to find a member's file that was altered. Each test builds a small tree in a temporary
 * folder, takes a snapshot and compares paths, contents or the error text. The mirror's own folder
 * at the top is left out, which is what lets a sync write there without counting as a change.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/mock/folder_snapshot.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::mock;
using mo::testing::TempDir;
using mo::testing::write_file;

namespace fs = std::filesystem;

namespace {

// Creates the parent folders as needed and overwrites an existing file, so it serves both to build
// a tree and to set a file back.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// Keeps the snapshot's own order, so comparing the result checks the sorting too.
std::vector<std::string> paths_of(const FolderSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s) out.push_back(f.path);
  return out;
}

TEST(FolderSnapshot, EmptyFolderAndOneHoldingOnlyTheMirrorGiveNothing) {
  TempDir dir;
  auto empty = snapshot_folder_files(dir.path());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  put(dir / "Morsella/Papers/A/meta.json", "{}");
  put(dir / "Morsella/references.bib", "@x");
  // Folders give no entries of their own, so empty ones leave no trace.
  fs::create_directories(dir / "empty/deeper");
  auto mirror_only = snapshot_folder_files(dir.path());
  ASSERT_TRUE(mirror_only) << mirror_only.error();
  EXPECT_TRUE(mirror_only->empty());
}

TEST(FolderSnapshot, WalksTheTreeInByteOrderLeavingOutOnlyTheTopMirror) {
  TempDir dir;
  put(dir / "Morsella", "a file in the mirror's place");
  put(dir / "notes/Morsella", "kept: not at the top");
  put(dir / "Morsella2", "kept: a longer name");
  put(dir / "a/b", "deeper");
  put(dir / "a.txt", "dot sorts before slash");
  put(dir / ".hidden", "");
  put(dir / "real/inside.txt", "through a link");
  // Links are followed: inside.txt is listed under both "linked" and "real", and "file-link"
  // carries the contents of a.txt.
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(dir / "a.txt", dir / "file-link");

  auto snap = snapshot_folder_files(dir.path());
  ASSERT_TRUE(snap) << snap.error();
  // Whole paths are compared byte by byte: "." is 0x2E and "/" is 0x2F, so "a.txt" comes before
  // "a/b". Sorting names folder by folder would put "a" first.
  EXPECT_EQ(paths_of(*snap),
            (std::vector<std::string>{".hidden", "Morsella2", "a.txt", "a/b", "file-link",
                                      "linked/inside.txt", "notes/Morsella", "real/inside.txt"}));
  EXPECT_EQ((*snap)[4].contents, "dot sorts before slash");
  EXPECT_EQ((*snap)[5].contents, "through a link");
  EXPECT_EQ((*snap)[0].contents, "");
}

TEST(FolderSnapshot, UnreadableEntriesFailTheWholeSnapshotWithTheSystemsText) {
  TempDir dir;
  put(dir / "ok.txt", "fine");
  // A link whose target does not exist. The readable ok.txt beside it does not lead to a partial
  // snapshot.
  fs::create_symlink(dir / "gone", dir / "broken");
  auto snap = snapshot_folder_files(dir.path());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "No such file or directory");

  TempDir missing_root;
  auto none = snapshot_folder_files(missing_root / "nothing-here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory");
}

TEST(FolderSnapshot, NonUtf8NamesAreReadWithReplacementCharacters) {
  TempDir dir;
  put(dir / std::string("bad-\xff.txt"), "x");
  auto snap = snapshot_folder_files(dir.path());
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ(snap->size(), 1u);
  // 0xFF cannot occur in UTF-8, so it becomes U+FFFD, whose bytes are EF BF BD. The test needs a
  // file system that accepts such a name.
  EXPECT_EQ((*snap)[0].path, "bad-\xEF\xBF\xBD.txt");
}

TEST(FolderSnapshot, FirstChangedFileNamesEditsTruncationsAndRemovalsButNotAdditions) {
  TempDir dir;
  put(dir / "readme.txt", "hello");
  put(dir / "notes/draft.pdf", "%PDF-1.4 draft");
  put(dir / "z.txt", "last");
  auto before = snapshot_folder_files(dir.path());
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(first_changed_file(*before, *before), std::nullopt);

  // "new.txt" sorts before all the older files and shifts each of them by one place, so files have
  // to be matched by path, not by position.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> expected;
  } cases[] = {
      {"added", [&] { put(dir / "new.txt", "new"); }, std::nullopt},
      {"mirror written", [&] { put(dir / "Morsella/references.bib", "@x"); }, std::nullopt},
      {"edited, same size", [&] { put(dir / "readme.txt", "HELLO"); }, "readme.txt"},
      {"truncated", [&] { put(dir / "notes/draft.pdf", "%PDF"); }, "notes/draft.pdf"},
      {"removed", [&] { fs::remove(dir / "z.txt"); }, "z.txt"},
  };
  // Applied one after another, each names its own file (earlier ones are set back).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto after = snapshot_folder_files(dir.path());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(first_changed_file(*before, *after), c.expected);
    // Sets back the files that the cases edit or remove. new.txt and the mirror stay, so the later
    // cases also run with additions present.
    put(dir / "readme.txt", "hello");
    put(dir / "notes/draft.pdf", "%PDF-1.4 draft");
    put(dir / "z.txt", "last");
  }
}

}  // namespace
