/*
 * Drives single sync passes and the run over all links against a fake engine and a notifier that
 * records what it is given. Reports scripted on the engine are used up in order, one for each pass
 * that reaches it; with none scripted a pass completes. The notices are remembered between passes,
 * so each test is a sequence in which earlier passes decide whether a later one raises anything.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/app/readiness.h"
#include "core/app/sync_runs.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;
using mo::testing::kSyncPaused;
using mo::testing::make_run_report;

namespace {


Notice confirm(const char* body) { return {"Sync needs your confirmation", body}; }

}  // namespace

TEST(RunOutcome, DebugForms) {
  EXPECT_EQ(RunOutcome::completed().debug(), "Completed");
  EXPECT_EQ(RunOutcome::already_running().debug(), "AlreadyRunning");
  EXPECT_EQ(RunOutcome::paused(sync::PauseReason::SignedOut).debug(),
            "Paused { reason: SignedOut }");
  EXPECT_EQ(RunOutcome::paused(sync::PauseReason::FolderNotFound).debug(),
            "Paused { reason: FolderNotFound }");
}

TEST(SyncRuns, OfflineRunEndsAtOnceWithoutNotice) {
  CoreHarness h;
  h.sign_in();
  h.add_link(h.dir / "f", {});
  read_session_state(*h.core);  // the page's session is known: signed in
  mark_offline(*h.core);
  EXPECT_FALSE(sync_link_once(*h.core, 1, false));
  EXPECT_EQ(h.engine->count(), 0u);
  EXPECT_EQ(h.notifier->count(), 0u);
}

// The notice count follows the periods. Two signed-out calls give 1, a completed pass ends that
// period and signing out again gives 2. A pause reported by the engine adds nothing to it, and
// only after another completed pass does the next pause give 3.
TEST(SyncRuns, SignedOutRaisesPausedOncePerPeriodAndOnlyWithLinks) {
  CoreHarness h;
  Core& core = *h.core;
  // No link: nothing to pause.
  EXPECT_FALSE(sync_link_once(core, 1, false));
  EXPECT_EQ(h.notifier->count(), 0u);

  int64_t link = h.add_link(h.dir / "f", {});
  EXPECT_FALSE(sync_link_once(core, link, false));
  EXPECT_FALSE(sync_link_once(core, link, false));
  EXPECT_EQ(h.notifier->notices(), std::vector<Notice>{kSyncPaused});
  EXPECT_EQ(h.engine->count(), 0u);

  // A completed pass ends the signed-out period; the next one notices again.
  h.sign_in();
  ASSERT_TRUE(sync_link_once(core, link, false));
  h.sign_out();
  EXPECT_FALSE(sync_link_once(core, link, false));
  EXPECT_EQ(h.notifier->count(), 2u);
  // A pass the engine paused for the sign-in counts the same.
  h.sign_in();
  // Here the stored session is present and the engine itself reports the sign-in as missing, so
  // the pause arrives by way of the report.
  h.engine->script(make_run_report(link, RunOutcome::paused(sync::PauseReason::SignedOut)));
  h.engine->script(make_run_report(link, RunOutcome::completed()));
  ASSERT_TRUE(sync_link_once(core, link, false));
  EXPECT_EQ(h.notifier->count(), 2u);  // still within the same period
  ASSERT_TRUE(sync_link_once(core, link, false));
  h.engine->script(make_run_report(link, RunOutcome::paused(sync::PauseReason::SignedOut)));
  ASSERT_TRUE(sync_link_once(core, link, false));
  EXPECT_EQ(h.notifier->count(), 3u);
}

TEST(SyncRuns, ConfirmationNoticeOnlyWhenTheCountChanges) {
  CoreHarness h;
  h.sign_in();
  Core& core = *h.core;
  int64_t link = h.add_link(h.dir / "f", {});
  // The counts 3, 3, 1, none, 1 give three notices: the repeated 3 is silent, and the pass without
  // a count clears the memory, so the second 1 is announced again. The two reports with 5 raise
  // nothing, as neither pass completed.
  for (std::optional<uint64_t> n : {std::optional<uint64_t>(3), std::optional<uint64_t>(3),
                                    std::optional<uint64_t>(1), std::optional<uint64_t>(),
                                    std::optional<uint64_t>(1)})
    h.engine->script(make_run_report(link, RunOutcome::completed(), n));
  h.engine->script(make_run_report(link, RunOutcome::already_running(), 5));
  h.engine->script(make_run_report(link, RunOutcome::paused(sync::PauseReason::FolderNotFound), 5));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(sync_link_once(core, link, false));
  const char* three =
      "Adding 3 papers from a linked folder would use your allowance for adding papers. Nothing "
      "is added until you confirm.";
  const char* one =
      "Adding 1 paper from a linked folder would use your allowance for adding papers. Nothing is "
      "added until you confirm.";
  EXPECT_EQ(h.notifier->notices(), (std::vector<Notice>{confirm(three), confirm(one), confirm(one)}));
}

TEST(SyncRuns, PassIsRunWithTheConfirmationAndItsReportReturned) {
  CoreHarness h;
  h.sign_in();
  int64_t link = h.add_link(h.dir / "f", {});
  auto report = sync_link_once(*h.core, link, true);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->link_id, link);
  EXPECT_EQ(report->outcome, RunOutcome::completed());
  EXPECT_EQ(h.engine->calls(), (std::vector<mo::testing::FakeSyncEngine::Call>{{link, true}}));

  // A link the engine cannot load: no result, no notice.
  h.engine->script(fail(sync::LinkError::not_linked(99)));
  EXPECT_FALSE(sync_link_once(*h.core, 99, false));
  EXPECT_EQ(h.notifier->count(), 0u);
}

TEST(SyncRuns, EveryLinkGetsItsOwnConcurrentRun) {
  CoreHarness h;
  h.sign_in();
  int64_t a = h.add_link(h.dir / "a", {});
  int64_t b = h.add_link(h.dir / "b", {});
  // Holds each pass inside the engine. If the runs took turns, the second call would never arrive
  // and the wait for two would fail.
  h.engine->hold();
  spawn_sync_for_all_links(*h.core);
  // Both passes are in the engine at once.
  ASSERT_TRUE(h.engine->wait_for_calls(2));
  // A set, because the two runs may reach the engine in either order.
  std::set<int64_t> ids;
  for (const auto& c : h.engine->calls()) {
    ids.insert(c.link_id);
    EXPECT_FALSE(c.confirmed);
  }
  EXPECT_EQ(ids, (std::set<int64_t>{a, b}));
  // Released before shutdown, so that the held passes can end.
  h.engine->release();
  h.core->shutdown();
  EXPECT_EQ(h.core->running_tasks(), 0u);
}
