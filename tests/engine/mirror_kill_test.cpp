// The program killed in the middle of a mirror, between placing a file and
// remembering it: the run after the restart must find what it wrote as its
// own (no numbered paper folder, no edited copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/mock/mock_site.h"
#include "core/sync/mirror_file.h"
#include "support/held_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using mo::testing::HeldProcess;

namespace {

TEST(ProjectMirror, KilledMidMirrorNoDuplicates) {
  mo::mock::MockSite site = mo::mock::start_mock_site();
  mo::testing::TempDir dir;
  fs::create_directories(dir / "linked");
  auto run = [&](std::vector<std::string> hold) {
    std::vector<std::string> args = {"--data", (dir / "data").string(), "--site", site.base_url()};
    args.insert(args.end(), hold.begin(), hold.end());
    args.insert(args.end(), {"mirror", (dir / "linked").string(), "7"});
    return std::make_unique<HeldProcess>(mo::testing::core_hold_program(), args);
  };

  {
    // The third file has its name, and its entry is not written yet.
    auto held = run({"--hold-at", std::string(mo::sync::kHookMirrorFilePlaced), "--hold-count", "3"});
    ASSERT_TRUE(held->started());
    ASSERT_TRUE(held->wait_for_line("held at " + std::string(mo::sync::kHookMirrorFilePlaced)))
        << held->output();
    held->kill();
  }
  auto again = run({});
  ASSERT_TRUE(again->wait_for_line("finished")) << again->output();
  EXPECT_EQ(again->wait(), 0) << again->output();
  const std::string& out = again->output();
  EXPECT_NE(out.find(R"("papers":1,"files_written":1,"files_replaced":0,"files_unchanged":3,)"
                     R"("edited_copies":[])"),
            std::string::npos)
      << out;

  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(dir / "linked/Morsella/Papers"))
    folders.push_back(e.path().filename());
  EXPECT_EQ(folders, std::vector<std::string>{"Author n.d. - Mock paper on Rayleigh scattering"});
  for (const auto& e : fs::recursive_directory_iterator(dir / "linked/Morsella"))
    EXPECT_EQ(e.path().filename().string().find("edited copy"), std::string::npos) << e.path();
}

TEST(ProjectMirror, KilledBeforeARenameLeavesNoTemporaryFile) {
  mo::mock::MockSite site = mo::mock::start_mock_site();
  mo::testing::TempDir dir;
  const fs::path linked = dir / "linked";
  fs::create_directories(linked / "Morsella/Notes");
  // Names like the mirror's own that the mirror did not make, and one of
  // its exact form outside the mirror tree.
  mo::testing::write_file(linked / "Morsella/.mo-tmp-notours.txt", "mine");
  mo::testing::write_file(linked / "Morsella/Notes/.mo-tmp-1234567", "mine too");
  mo::testing::write_file(linked / ".mo-tmp-0badf00d", "outside");
  auto run = [&](std::vector<std::string> hold) {
    std::vector<std::string> args = {"--data", (dir / "data").string(), "--site", site.base_url()};
    args.insert(args.end(), hold.begin(), hold.end());
    args.insert(args.end(), {"mirror", linked.string(), "7"});
    return std::make_unique<HeldProcess>(mo::testing::core_hold_program(), args);
  };
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(linked / "Morsella"))
      if (e.path().filename().string().starts_with(".mo-tmp-")) out.push_back(e.path().lexically_relative(linked));
    std::sort(out.begin(), out.end());
    return out;
  };

  {
    // The second file is filled under its temporary name and not renamed yet.
    const std::string point(mo::sync::kHookMirrorTempWritten);
    auto held = run({"--hold-at", point, "--hold-count", "2"});
    ASSERT_TRUE(held->started());
    ASSERT_TRUE(held->wait_for_line("held at " + point)) << held->output();
    held->kill();
  }
  ASSERT_EQ(leftovers().size(), 3u);

  auto again = run({});
  ASSERT_TRUE(again->wait_for_line("finished")) << again->output();
  EXPECT_EQ(again->wait(), 0) << again->output();
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"Morsella/.mo-tmp-notours.txt",
                                                   "Morsella/Notes/.mo-tmp-1234567"}));
  EXPECT_EQ(mo::testing::read_file(linked / "Morsella/.mo-tmp-notours.txt"), "mine");
  EXPECT_EQ(mo::testing::read_file(linked / ".mo-tmp-0badf00d"), "outside");
}

}  // namespace
