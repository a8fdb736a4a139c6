/*
 * Checks that read_file_bytes returns the bytes of a regular file, and nullopt for a pipe, a
 * folder, a symbolic link or a missing name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/offline/step_io.h"
#include "support/temp_dir.h"

using mo::offline::read_file_bytes;

TEST(StepIo, OnlyRegularFilesAreRead) {
  mo::testing::TempDir dir;
  mo::testing::write_file(dir / "plain", "bytes");
  EXPECT_EQ(read_file_bytes(dir / "plain"), std::optional<std::string>("bytes"));
  // A pipe where a working file should be would block a save for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file_bytes(dir / "pipe"), std::nullopt);
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(read_file_bytes(dir / "folder"), std::nullopt);
  // The link points at a file that was read above, so the refusal is due to the link itself.
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(read_file_bytes(dir / "link"), std::nullopt);
  EXPECT_EQ(read_file_bytes(dir / "missing"), std::nullopt);
}
