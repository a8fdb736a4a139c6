/*
 * Checks the fake offline operations that other tests script: queued failures are handed out one
 * per call, with success once the queue is empty, and a held call blocks until it is released or
 * its stop token fires.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_offline_ops.h"

using mo::offline::OfflineError;
using mo::offline::PaperSaveRequest;
using mo::testing::FakeOfflineOps;
using Op = FakeOfflineOps::Op;

TEST(FakeOfflineOps, ScriptedResultsInOrderThenSuccess) {
  FakeOfflineOps ops;
  ops.script(Op::SavePaper, mo::fail(OfflineError::cap_exceeded(1000)));
  ops.script(Op::SavePaper, mo::fail(OfflineError(mo::api::ApiError::signed_out())));
  PaperSaveRequest req{.job_id = 4, .project_ids = std::vector<int64_t>{2}, .refresh = false,
                       .pdf_only = false};
  auto first = ops.save_paper(7, req, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "the storage cap of 1000 bytes would be exceeded");
  EXPECT_TRUE(ops.save_paper(7, req, {}).error().is_signed_out());
  EXPECT_TRUE(ops.save_paper(7, req, {}));
  EXPECT_TRUE(ops.save_project(3, true, 9, {}));
  // Calls that failed are counted too; the project save is therefore the fourth entry, calls[3].
  EXPECT_EQ(ops.count(Op::SavePaper), 3u);
  auto calls = ops.calls();
  EXPECT_EQ(calls[0].request, req);
  EXPECT_EQ(calls[3].op, Op::SaveProject);
  EXPECT_EQ(calls[3].keep, true);
  EXPECT_EQ(calls[3].job_id, 9);
}

TEST(FakeOfflineOps, AHeldCallEndsStoppedWhenStopped) {
  FakeOfflineOps ops;
  ops.hold();
  std::stop_source stop;
  mo::offline::OfflineResult<mo::Unit> result = mo::Unit{};
  std::thread runner([&] { result = ops.check_freshness(5, stop.get_token()); });
  // Without this wait the stop could come before the call is held.
  ASSERT_TRUE(ops.wait_for_calls(1));
  stop.request_stop();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, OfflineError::Kind::Stopped);

  std::thread released([&] { result = ops.check_freshness(6, {}); });
  // The count runs on from the first call, and the hold outlasts the stop, so this second call
  // blocks until release().
  ASSERT_TRUE(ops.wait_for_calls(2));
  ops.release();
  released.join();
  EXPECT_TRUE(result);
}
