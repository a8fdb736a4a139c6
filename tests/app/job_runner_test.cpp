#include <gtest/gtest.h>

#include "core/app/job_runner.h"
#include "core/app/jobs.h"
#include "core/base/sqlite.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;
using mo::testing::FakeOfflineOps;
using mo::testing::overall;
using Op = FakeOfflineOps::Op;
using offline::OfflineError;

namespace {

struct Runner : CoreHarness {
  Runner() { sign_in(); }
  int64_t add(const Job& job) { return enqueue_job(*core->offline, job)->id; }
  JobRow row(int64_t id) {
    for (JobState s : {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed}) {
      auto rows = list_jobs_in_state(*core->store, s);
      for (const JobRow& r : *rows)
        if (r.id == id) return r;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  std::vector<int64_t> paper_calls() {
    std::vector<int64_t> ids;
    for (const auto& c : ops->calls()) ids.push_back(c.id);
    return ids;
  }
};

OfflineError network_error() { return api::ApiError::network("/papers/1", "timed out"); }

}  // namespace

TEST(JobRunner, EmptyQueueStillShowsSyncingThenUpToDate) {
  Runner r;
  auto rx = r.core->events.subscribe();
  job_runner_step(*r.core);
  EXPECT_EQ(mo::testing::take_events(rx),
            (std::vector<AppEvent>{overall(OverallState::Syncing), overall(OverallState::UpToDate)}));
  EXPECT_FALSE(r.core->job_running.load());
}

TEST(JobRunner, NothingRunsOfflineOrSignedOut) {
  Runner r;
  int64_t id = r.add(Job::save_paper(1));
  auto rx = r.core->events.subscribe();
  mark_offline(*r.core);
  job_runner_step(*r.core);
  EXPECT_EQ(r.jar->list_calls(), 0);  // offline: the session is not even read
  mark_online(*r.core);
  r.sign_out();
  job_runner_step(*r.core);
  EXPECT_EQ(r.ops->calls().size(), 0u);
  EXPECT_TRUE(mo::testing::take_events(rx).empty());
  EXPECT_EQ(r.row(id).state, JobState::Queued);
}

TEST(JobRunner, RunsEachKindWithItsArguments) {
  Runner r;
  int64_t a = r.add(Job::save_paper(1, std::vector<int64_t>{7}));
  int64_t b = r.add(Job::refresh_paper(2));
  int64_t c = r.add(Job::retry_pdf(3));
  int64_t d = r.add(Job::save_project(4, false));
  r.add(Job::check_fresh(5));
  job_runner_step(*r.core);
  auto calls = r.ops->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].request, (offline::PaperSaveRequest{a, std::vector<int64_t>{7}, false, false}));
  EXPECT_EQ(calls[1].request, (offline::PaperSaveRequest{b, std::nullopt, true, false}));
  EXPECT_EQ(calls[2].request, (offline::PaperSaveRequest{c, std::nullopt, false, true}));
  EXPECT_EQ(calls[3].op, Op::SaveProject);
  EXPECT_EQ(calls[3].keep, std::optional<bool>(false));
  EXPECT_EQ(calls[3].job_id, d);
  EXPECT_EQ(calls[4].op, Op::CheckFreshness);
  EXPECT_EQ(calls[4].id, 5);
  EXPECT_EQ(list_jobs_in_state(*r.core->store, JobState::Done)->size(), 5u);
}

TEST(JobRunner, RetryableFailureIsTriedOncePerPassUntilTheFifth) {
  Runner r;
  int64_t id = r.add(Job::save_paper(1));
  for (int i = 0; i < 5; ++i) r.ops->script(Op::SavePaper, fail(network_error()));
  for (int pass = 1; pass <= 5; ++pass) {
    job_runner_step(*r.core);
    EXPECT_EQ(r.ops->count(Op::SavePaper), static_cast<size_t>(pass));
    JobRow row = r.row(id);
    EXPECT_EQ(row.attempts, pass);
    EXPECT_EQ(row.state, pass < 5 ? JobState::Queued : JobState::Failed);
    EXPECT_EQ(row.last_error, "network error on /papers/1: timed out");
  }
  job_runner_step(*r.core);
  EXPECT_EQ(r.ops->count(Op::SavePaper), 5u);
}

TEST(JobRunner, AFailedJobGoesBehindTheOthersAndWaitsForTheNextPass) {
  Runner r;
  int64_t a = r.add(Job::retry_pdf(1));
  int64_t b = r.add(Job::retry_pdf(2));
  r.ops->script(Op::SavePaper, fail(network_error()));
  job_runner_step(*r.core);
  EXPECT_EQ(r.paper_calls(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r.row(a).state, JobState::Queued);
  EXPECT_EQ(r.row(a).attempts, 1);
  EXPECT_EQ(r.row(b).state, JobState::Done);
  job_runner_step(*r.core);
  EXPECT_EQ(r.paper_calls(), (std::vector<int64_t>{1, 2, 1}));
  EXPECT_EQ(r.row(a).state, JobState::Done);
  EXPECT_EQ(r.row(a).last_error, std::nullopt);
}

TEST(JobRunner, SignOutStopsThePassWithoutUsingAnAttempt) {
  Runner r;
  int64_t a = r.add(Job::save_paper(1));
  int64_t b = r.add(Job::save_paper(2));
  r.ops->script(Op::SavePaper, fail(OfflineError(api::ApiError::signed_out())));
  int reads_before = r.jar->list_calls();
  job_runner_step(*r.core);
  EXPECT_EQ(r.ops->calls().size(), 1u);
  for (int64_t id : {a, b}) {
    EXPECT_EQ(r.row(id).state, JobState::Queued);
    EXPECT_EQ(r.row(id).attempts, 0);
    EXPECT_EQ(r.row(id).last_error, std::nullopt);
  }
  // The session was read before the pass and once more after it.
  EXPECT_EQ(r.jar->list_calls(), reads_before + 2);

  r.ops->script(Op::SavePaper, fail(OfflineError(api::ApiError::no_credentials("x"))));
  job_runner_step(*r.core);
  EXPECT_EQ(r.row(a).attempts, 0);
}

TEST(JobRunner, OutcomesThatEndTheJobAtOnce) {
  struct Case {
    const char* what;
    offline::OfflineResult<Unit> outcome;
    JobState state;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"not found", fail(OfflineError(api::ApiError::not_found("/papers/1"))), JobState::Failed,
       "not found: /papers/1"},
      {"cap", fail(OfflineError::cap_exceeded(100)), JobState::Failed,
       "the storage cap of 100 bytes would be exceeded"},
      {"cancelled", fail(OfflineError::cancelled()), JobState::Done, std::nullopt},
      {"saved", Unit{}, JobState::Done, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runner r;
    int64_t id = r.add(Job::save_paper(1));
    r.core->offline->cancelled_papers.insert(1);
    mark_wanted_now(*r.core, 1);
    r.ops->script(Op::SavePaper, c.outcome);
    job_runner_step(*r.core);
    JobRow row = r.row(id);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.attempts, c.state == JobState::Failed ? 1 : 0);
    EXPECT_EQ(row.last_error, c.last_error);
    EXPECT_FALSE(r.core->offline->cancelled_papers.contains(1));
    // A cancelled request is over: no notice may follow a later save.
    EXPECT_EQ(r.core->wanted_now.contains(1), std::string(c.what) != "cancelled");
  }
}

// The program's stop arrives while the operation runs; what the operation
// then reports decides the job, and only work the stop cut short waits for
// the next start (attempts unused). The pass ends either way.
TEST(JobRunner, JobsFinishingAsTheProgramStopsAreSettledByTheirOutcome) {
  struct Case {
    const char* what;
    int64_t attempts_before;
    offline::OfflineResult<Unit> outcome;
    JobState state;
    int64_t attempts_after;
  };
  const Case cases[] = {
      {"saved", 0, Unit{}, JobState::Done, 0},
      {"cancelled by the user", 0, fail(OfflineError::cancelled()), JobState::Done, 0},
      {"not found", 0, fail(OfflineError(api::ApiError::not_found("/papers/1"))),
       JobState::Failed, 1},
      {"cap", 0, fail(OfflineError::cap_exceeded(100)), JobState::Failed, 1},
      {"fifth failure", 4, fail(network_error()), JobState::Failed, 5},
      {"cut short", 4, fail(OfflineError::stopped()), JobState::Queued, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runner r;
    int64_t id = r.add(Job::save_paper(1));
    int64_t next = r.add(Job::save_paper(2));
    ASSERT_TRUE(r.core->store->with([&](sql::Connection& conn) {
      return conn.exec("UPDATE jobs SET attempts = " + std::to_string(c.attempts_before));
    }));
    std::stop_source stop;
    r.ops->on_call([&](const FakeOfflineOps::Call&) { stop.request_stop(); });
    r.ops->script(Op::SavePaper, c.outcome);
    ASSERT_TRUE(run_job_pass(*r.core, stop.get_token()));
    JobRow row = r.row(id);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.attempts, c.attempts_after);
    EXPECT_EQ(r.ops->calls().size(), 1u);
    EXPECT_EQ(r.row(next).state, JobState::Queued);
  }
}

TEST(JobRunner, UnreadableJobFailsAtOnceWithItsText) {
  Runner r;
  auto ok = r.core->store->with([](sql::Connection& c) {
    return c.exec(
        "INSERT INTO jobs(kind, payload, state, created_at, updated_at) VALUES "
        "('save_paper', '{\"job\":\"save_paper\"}', 'queued', 1, 1)");
  });
  ASSERT_TRUE(ok);
  job_runner_step(*r.core);
  EXPECT_EQ(r.ops->calls().size(), 0u);
  JobRow row = r.row(1);
  EXPECT_EQ(row.state, JobState::Failed);
  EXPECT_EQ(row.last_error,
            "bad job: save_paper (1): missing field `paper_id` at line 1 column 20");
}

TEST(JobRunner, TaskWakesOnRequestOrAfterAMinuteAndStopsCleanly) {
  Runner r;
  Core& core = *r.core;
  core.spawn("job runner", [&core](std::stop_token st) { job_runner_task(core, st); });
  ASSERT_TRUE(r.clock->wait_for_sleepers(1));

  // A wake ends the idle wait at once.
  r.add(Job::save_paper(1));
  wake_job_runner(core);
  ASSERT_TRUE(r.ops->wait_for_calls(1));
  ASSERT_TRUE(r.clock->wait_for_sleepers(1));

  // Without a wake, the job waits out the minute.
  r.add(Job::save_paper(2));
  r.clock->advance(Millis(59'000));
  EXPECT_EQ(r.ops->calls().size(), 1u);
  r.clock->advance(Millis(1'000));
  ASSERT_TRUE(r.ops->wait_for_calls(2));
  ASSERT_TRUE(r.clock->wait_for_sleepers(1));

  // Stopping the program mid-save leaves the job queued, attempts unused.
  r.ops->hold();
  int64_t held = r.add(Job::save_paper(3));
  wake_job_runner(core);
  ASSERT_TRUE(r.ops->wait_for_calls(3));
  core.shutdown();
  EXPECT_EQ(core.running_tasks(), 0u);
  EXPECT_EQ(r.row(held).state, JobState::Queued);
  EXPECT_EQ(r.row(held).attempts, 0);
}
