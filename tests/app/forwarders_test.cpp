#include <gtest/gtest.h>

#include "core/app/forwarders.h"
#include "core/offline/messages.h"
#include "core/store/papers.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;
using mo::testing::overall;
using mo::testing::take_events;
using session::SessionState;

namespace {

OfflineProgress progress(int64_t paper, OfflineStage stage,
                         std::optional<std::string> message = std::nullopt) {
  OfflineProgress p;
  p.job_id = 1;
  p.paper_id = paper;
  p.stage = stage;
  p.message = std::move(message);
  return p;
}

void put_paper(Core& core, int64_t id, const std::string& title) {
  store::PaperRow row;
  row.id = id;
  row.title = title;
  row.meta_json = "{}";
  ASSERT_TRUE(store::upsert_paper(*core.store, row));
}

}  // namespace

TEST(OverallState, DerivedFromConnectivitySessionJobsAndLinks) {
  struct Case {
    bool offline;
    bool signed_in;
    bool job_running;
    bool link_syncing;
    OverallState want;
  };
  const Case cases[] = {
      {true, true, true, true, OverallState::Offline},
      {true, false, false, false, OverallState::Offline},
      {false, false, true, true, OverallState::Paused},
      {false, true, true, false, OverallState::Syncing},
      {false, true, false, true, OverallState::Syncing},
      {false, true, false, false, OverallState::UpToDate},
  };
  for (const auto& c : cases) {
    CoreHarness h;
    Core& core = *h.core;
    core.connectivity.send(c.offline);
    core.session->publish(c.signed_in ? SessionState::refresh_failing("x") : SessionState::signed_out());
    core.job_running = c.job_running;
    if (c.link_syncing) core.syncing_links.insert(3);
    EXPECT_EQ(compute_overall_state(core), c.want);
  }
}

TEST(Forwarders, LinkUpdatesKeepTheSyncingSetAndTheOverallState) {
  CoreHarness h;
  Core& core = *h.core;
  core.session->publish(SessionState::signed_in(std::nullopt));
  auto rx = core.events.subscribe();
  LinkUpdate syncing{4, sync::LinkStatus::syncing(sync::SyncStage::Scanning, 0, 2), std::nullopt};
  LinkUpdate done{4, sync::LinkStatus::up_to_date(5), "ok"};
  on_link_update(core, syncing);
  EXPECT_TRUE(core.syncing_links.contains(4));
  on_link_update(core, done);
  EXPECT_FALSE(core.syncing_links.contains(4));
  EXPECT_EQ(take_events(rx),
            (std::vector<AppEvent>{AppEvent::sync(syncing), overall(OverallState::Syncing),
                                   AppEvent::sync(done), overall(OverallState::UpToDate)}));
}

TEST(Forwarders, TasksForwardEveryChannel) {
  CoreHarness h;
  Core& core = *h.core;
  auto rx = core.events.subscribe();
  forward_offline_progress(core);
  forward_link_updates(core);
  forward_session_changes(core);
  forward_connectivity_changes(core);

  // Going offline: two events, and the sync gate is woken.
  mark_offline(core);
  EXPECT_EQ(mo::testing::wait_events(rx, 2),
            (std::vector<AppEvent>{AppEvent::connectivity(Connectivity::Offline),
                                   overall(OverallState::Offline)}));
  EXPECT_TRUE(core.sync_wake.try_take());

  core.session->publish(SessionState::signed_in(std::string("Ada")));
  EXPECT_EQ(mo::testing::wait_events(rx, 2),
            (std::vector<AppEvent>{AppEvent::session(SessionState::signed_in(std::string("Ada"))),
                                   overall(OverallState::Offline)}));
  mark_online(core);
  EXPECT_EQ(mo::testing::wait_events(rx, 2),
            (std::vector<AppEvent>{AppEvent::connectivity(Connectivity::Online),
                                   overall(OverallState::UpToDate)}));
  core.session->publish(SessionState::signed_out());
  EXPECT_EQ(mo::testing::wait_events(rx, 2),
            (std::vector<AppEvent>{AppEvent::session(SessionState::signed_out()),
                                   overall(OverallState::Paused)}));

  OfflineProgress p = progress(7, OfflineStage::Pdf);
  core.offline->send_progress(p);
  EXPECT_EQ(mo::testing::wait_events(rx, 1), (std::vector<AppEvent>{AppEvent::offline(p)}));
  publish_link_status(*core.sync, 2, sync::LinkStatus::idle());
  EXPECT_EQ(mo::testing::wait_events(rx, 2),
            (std::vector<AppEvent>{AppEvent::sync({2, sync::LinkStatus::idle(), std::nullopt}),
                                   overall(OverallState::Paused)}));

  core.shutdown();
  EXPECT_EQ(core.running_tasks(), 0u);
}

TEST(Notices, OnlyForPapersTheUserAskedFor) {
  CoreHarness h;
  Core& core = *h.core;
  put_paper(core, 1, "  \tAttention Is All You Need \n");
  put_paper(core, 2, " \u00a0 ");

  // Two done records after one request: one notice, with the trimmed title.
  mark_wanted_now(core, 1);
  on_offline_progress(core, progress(1, OfflineStage::Done));
  on_offline_progress(core, progress(1, OfflineStage::Done));
  // A paper nobody asked for (a kept project, the daily refresh): nothing.
  on_offline_progress(core, progress(3, OfflineStage::Done));
  on_offline_progress(core, progress(3, OfflineStage::Failed, "boom"));
  // A blank title and a paper without a row get the fallback body.
  mark_wanted_now(core, 2);
  on_offline_progress(core, progress(2, OfflineStage::Done));
  mark_wanted_now(core, 4);
  on_offline_progress(core, progress(4, OfflineStage::Pdf));
  on_offline_progress(core, progress(4, OfflineStage::Done));
  // A failure with no message: the friendly sentence of an empty text.
  mark_wanted_now(core, 5);
  on_offline_progress(core, progress(5, OfflineStage::Failed));

  std::string fallback(kSavedFallbackBody);
  EXPECT_EQ(h.notifier->notices(),
            (std::vector<Notice>{
                {"Saved for offline reading", "Attention Is All You Need"},
                {"Saved for offline reading", fallback},
                {"Saved for offline reading", fallback},
                {"Could not save for offline reading", offline::friendly_offline_message("")},
            }));
}

TEST(Notices, ARemovedPaperForgetsTheRequest) {
  CoreHarness h;
  Core& core = *h.core;
  mark_wanted_now(core, 1);
  on_offline_progress(core, progress(1, OfflineStage::Removed));
  EXPECT_FALSE(core.wanted_now.contains(1));
  // A later save queued by something else raises nothing.
  on_offline_progress(core, progress(1, OfflineStage::Done));
  mark_wanted_now(core, 2);
  forget_wanted_now(core, 2);  // cancelled, or found already saved
  on_offline_progress(core, progress(2, OfflineStage::Failed, "timed out"));
  EXPECT_EQ(h.notifier->count(), 0u);
}
