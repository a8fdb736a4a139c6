// The file system's view a test can put in place of the real one's: what
// each stand-in shows of a real file, and its text form for a helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/sync/file_identity.h"
#include "core/sync/scan.h"
#include "support/temp_dir.h"

namespace {

using mo::sync::FileSystemView;

class FileSystemViewTest : public ::testing::Test {
 protected:
  void TearDown() override { mo::sync::set_file_system_view(std::nullopt); }
};

struct Seen {
  struct stat st {};
  int64_t born = 0;
};

Seen seen(const std::filesystem::path& p) {
  Seen s;
  EXPECT_TRUE(mo::sync::stat_with_birth(AT_FDCWD, p.c_str(), s.st, s.born)) << p;
  return s;
}

int64_t nanos(const timespec& t) { return mo::sync::file_time_nanos(t); }

}  // namespace

TEST_F(FileSystemViewTest, EachStandInShowsWhatItsFileSystemKeeps) {
  mo::testing::TempDir tmp;
  const auto file = tmp / "x.txt";
  mo::testing::write_file(file, "x");
  // Times with a part of a second, so that cutting them shows.
  const timespec times[2] = {{1'767'600'123, 987'654'321}, {1'767'600'123, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const Seen real = seen(file);
  const int64_t mtime = nanos(real.st.st_mtim);
  ASSERT_EQ(mtime, 1'767'600'123'987'654'321);

  struct Case {
    const char* name;
    FileSystemView view;
    uint64_t dev;
    int64_t mtime;
    bool born_kept;
  };
  const Case cases[] = {
      {"plugged in again as another device", {.dev_offset = 7}, real.st.st_dev + 7, mtime, true},
      {"whole seconds", {.grain = 1'000'000'000}, real.st.st_dev, 1'767'600'123'000'000'000, true},
      {"two seconds", {.grain = 2'000'000'000}, real.st.st_dev, 1'767'600'122'000'000'000, true},
      {"a share whose clock lags 90 s", {.lag = 90'000'000'000}, real.st.st_dev, mtime - 90'000'000'000, true},
      {"a clock set back an hour before the file was stamped", {.step_at = mtime - 1, .step_back = 3'600'000'000'000},
       real.st.st_dev, mtime - 3'600'000'000'000, true},
      {"a clock set back after it was stamped", {.step_at = mtime + 1, .step_back = 3'600'000'000'000},
       real.st.st_dev, mtime, true},
      {"no birth times", {.no_birth = true}, real.st.st_dev, mtime, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mo::sync::set_file_system_view(c.view);
    const Seen s = seen(file);
    EXPECT_EQ(static_cast<uint64_t>(s.st.st_dev), c.dev);
    EXPECT_EQ(s.st.st_ino, real.st.st_ino);
    EXPECT_EQ(nanos(s.st.st_mtim), c.mtime);
    EXPECT_EQ(s.born != 0, c.born_kept && real.born != 0);
    if (c.view.grain) {
      EXPECT_EQ(nanos(s.st.st_ctim) % c.view.grain, 0);
      EXPECT_EQ(s.born % c.view.grain, 0);
    }
  }
  // The computer's clock is set back with the stamps, but is not cut short
  // nor behind as a share's stamps are.
  const int64_t now = mo::sync::file_system_now();
  mo::sync::set_file_system_view(FileSystemView{.lag = 90'000'000'000, .grain = 1'000'000'000});
  EXPECT_GE(mo::sync::file_system_now(), now);
  mo::sync::set_file_system_view(FileSystemView{.step_at = now - 1, .step_back = 3'600'000'000'000});
  EXPECT_LT(mo::sync::file_system_now(), now - 3'500'000'000'000);
}

TEST(FileSystemViewText, ReadsBackWhatWasWrittenAndNothingElse) {
  const FileSystemView view{.dev_offset = 3, .lag = -5, .step_at = 1'767'600'000'000'000'000, .step_back = 60,
                            .grain = 2'000'000'000, .no_birth = true, .statx_refused = true};
  EXPECT_EQ(mo::sync::parse_file_system_view(mo::sync::serialize_file_system_view(view)), view);
  EXPECT_EQ(mo::sync::parse_file_system_view(mo::sync::serialize_file_system_view({})), FileSystemView{});
  for (const char* odd : {"", "dev=1", "dev=x,lag=0,step_at=0,step_back=0,grain=0,no_birth=0,statx_refused=0",
                          "lag=0,dev=0,step_at=0,step_back=0,grain=0,no_birth=0,statx_refused=0",
                          "dev=0,lag=0,step_at=0,step_back=0,grain=0,no_birth=2,statx_refused=0",
                          "dev=0,lag=0,step_at=0,step_back=0,grain=0,no_birth=0,statx_refused=0,more=1"})
    EXPECT_FALSE(mo::sync::parse_file_system_view(odd)) << odd;
}

// A file is who it is by what its file system keeps of it: its inode and,
// where kept, its birth time (its device number is no part of it).
TEST(FileIdentity, AFileIsItsInodeAndBirthNotItsDevice) {
  using mo::sync::FileIdentity;
  struct Case {
    const char* name;
    FileIdentity a, b;
    bool same;
  };
  const Case cases[] = {
      {"the same file", {5, 9}, {5, 9}, true},
      {"another inode", {5, 9}, {6, 9}, false},
      {"its number given to a new file", {5, 9}, {5, 10}, false},
      {"no birth kept on one side", {5, 0}, {5, 9}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(mo::sync::same_file(c.a, c.b), c.same) << c.name;
}
