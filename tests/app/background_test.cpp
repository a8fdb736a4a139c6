#include <gtest/gtest.h>

#include "core/app/background.h"
#include "core/app/jobs.h"
#include "core/store/kv.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;
using mo::testing::kSyncPaused;
using mo::testing::eventually;
using mo::testing::FakeOfflineOps;
using Op = FakeOfflineOps::Op;

namespace {

// The tasks that sleep on the clock: job runner, daily check, sync gate, resync.
constexpr int kTimedTasks = 4;

JobRow job_row(Core& core, int64_t id) {
  // The states are listed one after another while the job runner works:
  // a job that moves from one to the next between two lists is in neither,
  // so a miss is read again before it counts.
  for (int pass = 0; pass < 50; ++pass) {
    for (JobState s : {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed}) {
      auto rows = list_jobs_in_state(*core.store, s);
      for (const JobRow& r : *rows)
        if (r.id == id) return r;
    }
  }
  ADD_FAILURE() << "no job " << id;
  return {};
}

std::optional<std::string> daily_last(Core& core) {
  return *store::kv_get(*core.store, store::kKeyDailyLast);
}

}  // namespace

TEST(SyncGate, StartsWorkOnlyWhenTheCoreBecomesAbleToSync) {
  CoreHarness h;
  Core& core = *h.core;
  h.add_link(h.dir / "a", {});
  h.add_link(h.dir / "b", {});
  h.sign_in();
  sync_gate_check(core);
  EXPECT_TRUE(core.job_wake.try_take());
  ASSERT_TRUE(h.engine->wait_for_calls(2));
  sync_gate_check(core);  // still able: nothing new
  EXPECT_FALSE(core.job_wake.try_take());

  // Offline while signed in: no notice; back online: the runs start again.
  mark_offline(core);
  sync_gate_check(core);
  EXPECT_EQ(h.notifier->count(), 0u);
  mark_online(core);
  sync_gate_check(core);
  EXPECT_TRUE(core.job_wake.try_take());
  ASSERT_TRUE(h.engine->wait_for_calls(4));
  core.shutdown();
  EXPECT_EQ(h.engine->count(), 4u);
}

TEST(SyncGate, PausedNoticeOncePerSignedOutPeriod) {
  CoreHarness h;
  Core& core = *h.core;
  sync_gate_check(core);  // signed out, but no link: nothing to pause
  EXPECT_EQ(h.notifier->count(), 0u);
  h.add_link(h.dir / "a", {});
  h.add_link(h.dir / "b", {});
  sync_gate_check(core);
  sync_gate_check(core);
  EXPECT_EQ(h.notifier->notices(), std::vector<Notice>{kSyncPaused});

  // A session whose renewal fails counts as signed in: syncing goes on.
  h.sign_in();
  std::string prefix = "CognitoIdentityServiceProvider." + core.session->client_id() + ".ada.";
  h.jar->put(prefix + "accessToken", mo::testing::jwt_with_exp(h.clock->unix_now() + 60));
  core.session->set_refresh_failure("network error during refresh: timed out");
  sync_gate_check(core);
  EXPECT_EQ(core.session->state().kind, session::SessionState::Kind::RefreshFailing);
  EXPECT_TRUE(core.last_can_sync.load());
  EXPECT_TRUE(core.job_wake.try_take());
  // Signing in started a pass of each link; one that ends after the sign-out
  // below would count as a fresh period. Let them finish first.
  ASSERT_TRUE(eventually([&] { return core.running_tasks() == 0; }));

  h.sign_out();
  sync_gate_check(core);
  sync_gate_check(core);
  EXPECT_EQ(h.notifier->notices(), (std::vector<Notice>{kSyncPaused, kSyncPaused}));
  core.shutdown();
}

TEST(BackgroundTasks, StartUpThenTheGateOnTheClock) {
  CoreHarness h;
  Core& core = *h.core;
  auto pdfs = h.dir / "pdfs";
  h.add_link(pdfs, {.add_pdfs = true, .mirror = false, .files = false});
  h.add_link(h.dir / "mirror", {.add_pdfs = false, .mirror = true, .files = false});
  int64_t job = enqueue_job(*core.offline, Job::save_paper(1))->id;
  ASSERT_TRUE(claim_next_job(*core.store, 1));
  ASSERT_TRUE(mark_job_failure(*core.store, job, false, "HTTP 503", 1));
  ASSERT_TRUE(claim_next_job(*core.store, 2));  // left running by the last run
  h.clock->advance(Millis(5000));

  start_background_tasks(core);
  JobRow row = job_row(core, job);
  EXPECT_EQ(row.state, JobState::Queued);
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.updated_at, mo::testing::kCoreStart + 5);
  EXPECT_EQ(h.ops->count(Op::QueueKeptProjects), 1u);
  EXPECT_TRUE(h.watchers->watching(pdfs));
  EXPECT_FALSE(h.watchers->watching(h.dir / "mirror"));

  // Signed out with links: paused, once, not again at the next 30 s check.
  ASSERT_TRUE(h.notifier->wait_for(1));
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  int reads = h.jar->list_calls();
  h.clock->advance(Millis(30'000));
  ASSERT_TRUE(eventually([&] { return h.jar->list_calls() > reads; }));
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  EXPECT_EQ(h.notifier->count(), 1u);
  EXPECT_EQ(h.ops->count(Op::SavePaper), 0u);

  // Signing in wakes the gate: every link syncs and the job runs.
  h.sign_in();
  core.sync_wake.notify_one();
  ASSERT_TRUE(h.engine->wait_for_calls(2));
  ASSERT_TRUE(eventually([&] { return job_row(core, job).state == JobState::Done; }));

  // Signed out again: paused once more.
  h.sign_out();
  core.sync_wake.notify_one();
  ASSERT_TRUE(h.notifier->wait_for(2));
  EXPECT_EQ(h.engine->count(), 2u);

  core.shutdown();
  EXPECT_EQ(core.running_tasks(), 0u);
  EXPECT_EQ(h.watchers->running(), 0u);
}

TEST(BackgroundTasks, DailyPassAt45SecondsAndResyncAt600) {
  CoreHarness h;
  Core& core = *h.core;
  h.sign_in();
  h.add_link(h.dir / "mirror", {.add_pdfs = false, .mirror = true, .files = false});
  auto ok = core.store->with([](sql::Connection& c) {
    return c.exec("INSERT INTO bundles(paper_id, state) VALUES (7, 'ready')");
  });
  ASSERT_TRUE(ok);
  auto rx = core.events.subscribe();

  start_background_tasks(core);
  ASSERT_TRUE(h.engine->wait_for_calls(1));  // the gate's first check
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  h.clock->advance(Millis(44'000));
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  EXPECT_EQ(h.ops->count(Op::CheckFreshness), 0u);
  h.clock->advance(Millis(1'000));
  ASSERT_TRUE(eventually([&] { return daily_last(core).has_value(); }));
  EXPECT_EQ(daily_last(core), std::to_string(mo::testing::kCoreStart + 45));
  EXPECT_EQ(h.ops->count(Op::CheckFreshness), 1u);

  // The first periodic resync comes 600 s after start, not before.
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  h.clock->advance(Millis(554'000));
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  EXPECT_EQ(h.engine->count(), 1u);
  h.clock->advance(Millis(1'000));
  ASSERT_TRUE(h.engine->wait_for_calls(2));

  core.shutdown();
  EXPECT_EQ(core.running_tasks(), 0u);
  // The runner's passes were shown as syncing and back.
  bool saw_syncing = false;
  for (const auto& e : mo::testing::take_events(rx))
    saw_syncing = saw_syncing || e == AppEvent::overall(OverallState::Syncing);
  EXPECT_TRUE(saw_syncing);
}

TEST(BackgroundTasks, ADayOldPassLessASecondWaitsAnHour) {
  CoreHarness h;
  Core& core = *h.core;
  h.sign_in();
  auto ok = core.store->with([](sql::Connection& c) {
    return c.exec("INSERT INTO bundles(paper_id, state) VALUES (7, 'ready')");
  });
  ASSERT_TRUE(ok);
  // At the first check (45 s after start) the last pass is 86,399 s old.
  ASSERT_TRUE(store::kv_set(*core.store, store::kKeyDailyLast,
                            std::to_string(mo::testing::kCoreStart + 45 - 86'399)));
  start_background_tasks(core);
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  h.clock->advance(Millis(45'000));
  // Let the woken check run before time moves on (it leaves no trace when
  // not due; the stored time below tells whether it ran a pass).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(h.clock->wait_for_sleepers(kTimedTasks));
  h.clock->advance(Millis(3'600'000));
  ASSERT_TRUE(eventually([&] { return h.ops->count(Op::CheckFreshness) == 1; }));
  // Had the 45 s check run a pass, the hourly one would not have been due.
  ASSERT_TRUE(eventually(
      [&] { return daily_last(core) == std::to_string(mo::testing::kCoreStart + 3645); }));
  core.shutdown();
  EXPECT_EQ(h.ops->count(Op::CheckFreshness), 1u);
}
