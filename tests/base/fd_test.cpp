#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/fd.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using mo::testing::TempDir;

namespace {

size_t entries(const fs::path& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(ReplaceFile, WholeOrNotAtAll) {
  TempDir tmp;
  const fs::path file = tmp / "state.json";
  ASSERT_TRUE(mo::replace_file(file, "first", 0600));
  ASSERT_TRUE(mo::replace_file(file, "second, longer", 0644));
  EXPECT_EQ(mo::testing::read_file(file), "second, longer");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left beside it

  // A folder in the way: the rename fails, the folder stays, nothing is left over.
  fs::create_directory(tmp / "taken");
  fs::create_directory(tmp / "taken" / "inner");
  auto refused = mo::replace_file(tmp / "taken", "x", 0600);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("taken"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_directory(tmp / "taken" / "inner"));
  EXPECT_EQ(entries(tmp.path()), 2u);
  // A folder that is not there.
  EXPECT_FALSE(mo::replace_file(tmp / "missing" / "file", "x", 0600));
}

}  // namespace
