/*
 * Checks that publishing a link status both stores it and sends it to listeners, and pins the
 * fixed values of the settings. The first test wires a sync context and an offline library by hand
 * over one store in a temporary folder, without opening a core.
 */
#include <gtest/gtest.h>

#include "core/app/contexts.h"
#include "core/store/kv.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::app;

TEST(Contexts, PublishStoresTheStatusAndTellsListeners) {
  mo::testing::TempDir dir;
  auto store = *store::open_store(dir.path());
  auto offline = std::make_shared<OfflineLibrary>();
  offline->store = store;
  offline->progress = std::make_shared<Broadcast<OfflineProgress>>(kProgressCapacity);
  SyncContext ctx;
  ctx.store = store;
  ctx.offline = offline;
  ctx.link_updates = std::make_shared<Broadcast<LinkUpdate>>(kLinkUpdateCapacity);

  // Nobody listens yet: dropped without error, but the status is stored.
  publish_link_status(ctx, 4, sync::LinkStatus::up_to_date(10));
  offline->send_progress(OfflineProgress{});
  EXPECT_EQ(sync::load_link_status(*store, 4), sync::LinkStatus::up_to_date(10));

  // The receiver starts with what is sent after this point, so the first update it yields is the
  // idle one, not the earlier up_to_date(10).
  auto rx = ctx.link_updates->subscribe();
  publish_link_status(ctx, 4, sync::LinkStatus::idle(), "msg");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (LinkUpdate{4, sync::LinkStatus::idle(), "msg"}));

  // Both contexts share one store: a row written through one is seen by the other.
  ASSERT_TRUE(store::kv_set(*ctx.store, "k", "v"));
  EXPECT_EQ(*store::kv_get(*ctx.offline->store, "k"), std::optional<std::string>("v"));
}

TEST(Contexts, SettingsCarryTheirFixedValues) {
  OfflineSettings o;
  // The storage cap is 5 GiB in bytes: 5 x 1,073,741,824.
  EXPECT_EQ(o.default_storage_cap, 5'368'709'120u);
  EXPECT_EQ(o.max_job_attempts, 5);
  EXPECT_EQ(SyncSettings::production().resync_interval, Millis(600'000));
  EXPECT_EQ(SyncSettings::smoke().follow_wait, Millis(50));
  EXPECT_EQ(SyncSettings::production().follow_wait, Millis(5000));
}
