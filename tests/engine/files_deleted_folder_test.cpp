// A folder the user deleted from the Files folder stays deleted: its files
// are deleted on the service, and the check of the service's bytes that a
// listing without times calls for brings no folder back.
#include <gtest/gtest.h>

#include <filesystem>

#include "files_fixture.h"

namespace {
namespace fs = std::filesystem;
using mo::testing::FilesHarness;
using mo::testing::FilesRoute;
}  // namespace

TEST(FilesDeletedFolder, StaysDeletedWithOrWithoutTimes) {
  for (const bool times : {true, false}) {
    SCOPED_TRACE(times ? "listing with times" : "listing without times");
    FilesHarness f;
    const std::optional<std::string> when =
        times ? std::optional<std::string>(mo::testing::FilesService::kDefaultTime) : std::nullopt;
    const std::vector<std::string> paths = {"docs/a.txt", "docs/sub/b.txt", "keep.txt"};
    for (const std::string& p : paths) {
      f.write_local(p, "bytes of " + p);
      f.synced_entry(p, "bytes of " + p, when);
      f.service.put(p, "bytes of " + p, when);
    }
    if (!times) {
      f.service.hook([&](FilesRoute route, const std::string&, mo::testing::Response& res) {
        if (route != FilesRoute::List) return false;
        f.service.listing_without(res, false, true);
        return true;
      });
    }
    fs::remove_all(f.files_dir() / "docs");
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_FALSE(fs::exists(f.files_dir() / "docs"));
    EXPECT_EQ(report->deleted_remote, (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
    EXPECT_EQ(f.service.deletes(), (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
    EXPECT_EQ(f.entry_paths(), std::vector<std::string>{"keep.txt"});
    EXPECT_TRUE(report->skipped.empty());

    // The next pass finds nothing to do.
    auto again = f.pass_real();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(fs::exists(f.files_dir() / "docs"));
    EXPECT_TRUE(again->downloaded.empty());
  }
}
