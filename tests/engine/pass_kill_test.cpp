// Killing the program in the middle of a pass: the helper program (tests/
// hold) runs a pass of the link and holds once the pass has stored its
// "syncing" status; the test kills it with SIGKILL and opens the core again
// on the same data folder.
#include <gtest/gtest.h>

#include "app/core_fixture.h"
#include "core/engine/pass.h"
#include "core/store/kv.h"
#include "support/held_process.h"

using namespace mo;
using mo::testing::CoreHarness;
using mo::testing::HeldProcess;

TEST(SyncPass, KilledMidPassRestartsIdle) {
  CoreHarness h;
  std::filesystem::create_directories(h.dir / "f");
  int64_t link = h.add_link(h.dir / "f", {true, true, true}, 7);
  h.core->shutdown();
  h.core.reset();

  const std::string point(engine::kHookPassStarted);
  HeldProcess child(mo::testing::core_hold_program(),
                    {"--data", (h.dir / "data").string(), "--hold-at", point, "sync-pass",
                     std::to_string(link)});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_for_line("held at " + point)) << child.output();
  child.kill();

  {
    auto db = store::open_store(h.dir / "data");
    ASSERT_TRUE(db);
    EXPECT_EQ(sync::load_link_status(**db, link), sync::LinkStatus::syncing(sync::SyncStage::Starting, 0, 0));
  }
  h.open();
  EXPECT_EQ(sync::load_link_status(*h.core->store, link), sync::LinkStatus::idle());
  auto after = store::get_sync_link(*h.core->store, link);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->folder, (h.dir / "f").string());
  EXPECT_EQ(after->project_id, 7);
  EXPECT_EQ(after->options, (sync::LinkOptions{true, true, true}));
}
