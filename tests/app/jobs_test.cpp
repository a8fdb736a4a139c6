/*
 * Runs the stored job queue through its functions: jobs are written as JSON and read back, added
 * to a table, claimed, settled, requeued, deleted and aged out. A claim moves a job from queued to
 * running; from there it becomes done, failed or queued again. Apart from the decoding test, the
 * queue tests use a store opened in a temporary folder, and some insert rows by SQL to set
 * payloads, states and ages directly. Times are plain arguments or come from a manual clock, so
 * they can be compared exactly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/app/jobs.h"
#include "core/base/sqlite.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::app;

namespace {

// Gives each test an empty queue of its own, with the store, clock and progress channel wired into
// one library object. Members are destroyed in reverse order, so dir goes last, after the fixture
// has let go of the store opened inside it.
struct Queue {
  mo::testing::TempDir dir;
  // The second value is the Unix time that added rows get as created_at and updated_at;
  // PayloadsDecideSamenessAndAreStoredAsWritten compares against it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0, 1'700'000'000);
  std::shared_ptr<OfflineLibrary> lib = std::make_shared<OfflineLibrary>();

  Queue() {
    lib->store = *store::open_store(dir.path());
    lib->clock = clock;
    lib->progress = std::make_shared<Broadcast<OfflineProgress>>(kProgressCapacity);
  }
  store::LibraryStore& store() { return *lib->store; }

  // A failed enqueue is recorded as a test failure, but the test goes on with a default Enqueued,
  // so later checks may fail as a consequence.
  Enqueued add(const Job& job) {
    auto r = enqueue_job(*lib, job);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Enqueued{};
  }
  // An ASSERT needs a function returning void, and it leaves only exec: the calling test carries
  // on after a failed statement.
  void exec(const std::string& sql) {
    auto r = store().with([&](sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Finds a row by listing the four states in turn, since the lookup goes through
  // list_jobs_in_state rather than by id. An id found in none of them records a failure and gives
  // a default row.
  JobRow row(int64_t id) {
    for (JobState s : {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed}) {
      auto rows = list_jobs_in_state(store(), s);
      EXPECT_TRUE(rows);
      for (const JobRow& r : *rows)
        if (r.id == id) return r;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
};

}  // namespace

// Checks both directions with the same table: the exact text written, and that reading it gives an
// equal job. An optional that is set is written even when it is false, so save_project(4) and
// save_project(4, false) have different texts.
TEST(JobJson, WrittenCompactlyTagFirstUnsetOptionalsLeftOut) {
  const std::pair<Job, std::string> cases[] = {
      {Job::save_paper(12), R"({"job":"save_paper","paper_id":12})"},
      {Job::save_paper(12, std::vector<int64_t>{3, 1}),
       R"({"job":"save_paper","paper_id":12,"project_ids":[3,1]})"},
      {Job::refresh_paper(-4), R"({"job":"refresh_paper","paper_id":-4})"},
      {Job::retry_pdf(5), R"({"job":"retry_pdf","paper_id":5})"},
      {Job::save_project(4), R"({"job":"save_project","project_id":4})"},
      {Job::save_project(4, false), R"({"job":"save_project","project_id":4,"keep":false})"},
      {Job::check_fresh(9), R"({"job":"check_fresh","paper_id":9})"},
  };
  for (const auto& [job, text] : cases) {
    EXPECT_EQ(serialize_job(job), text);
    auto back = parse_job_json(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, job);
  }
}

// A null optional reads the same as one left out. The array form holds the tag first and then the
// fields by position, so [\"save_paper\",12,[3]] is paper 12 with project 3.
TEST(JobJson, ReadingAcceptsTheOtherForms) {
  const std::pair<std::string, Job> cases[] = {
      // The tag may come last; unknown members are ignored.
      {R"({"paper_id":7,"extra":{"a":[1,{}]},"job":"check_fresh"})", Job::check_fresh(7)},
      {R"( {"job":"save_paper","paper_id":1,"project_ids":null} )", Job::save_paper(1)},
      {R"({"job":"save_project","project_id":2,"keep":null})", Job::save_project(2)},
      {R"({"job":"save_project","project_id":2,"keep":true})", Job::save_project(2, true)},
      {R"(["save_paper",12,[3]])", Job::save_paper(12, std::vector<int64_t>{3})},
      {R"(["save_project",2,null])", Job::save_project(2)},
      {R"(["retry_pdf",8])", Job::retry_pdf(8)},
  };
  for (const auto& [text, job] : cases) {
    SCOPED_TRACE(text);
    auto back = parse_job_json(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, job);
  }
}

// The columns show when an error is noticed. A bad tag is reported on the spot, as with the 5 at
// column 8, while a wrong or repeated paper_id is reported at the closing brace: in the case with
// \"x\" the value ends at column 15, but the error names column 34.
TEST(JobJson, ReadingErrors) {
  // Lengths in the array errors leave out the tag: [\"save_paper\",12] has length 1 where 2
  // elements are wanted, so project_ids must be present in that form, if only as null. The integer
  // 9223372036854775808 is one above the largest i64 and is an invalid value, not an invalid type.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `job` at line 1 column 2"},
      {R"({"paper_id":1})", "missing field `job` at line 1 column 14"},
      {R"({"job":"save_paper"})", "missing field `paper_id` at line 1 column 20"},
      {R"({"job":"save_project","keep":true})", "missing field `project_id` at line 1 column 34"},
      {R"({"job":"nap"})",
       "unknown variant `nap`, expected one of `save_paper`, `refresh_paper`, `retry_pdf`, "
       "`save_project`, `check_fresh` at line 1 column 12"},
      {R"({"job":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"job":"retry_pdf","job":"retry_pdf","paper_id":1})",
       "duplicate field `job` at line 1 column 25"},
      {R"({"job":"retry_pdf","paper_id":1,"paper_id":2})",
       "duplicate field `paper_id` at line 1 column 45"},
      {R"({"paper_id":"x","job":"retry_pdf"})",
       "invalid type: string \"x\", expected i64 at line 1 column 34"},
      {R"({"job":"retry_pdf","paper_id":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 34"},
      {R"({"job":"retry_pdf","paper_id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"},
      {R"({"job":"save_paper","paper_id":1,"project_ids":[1,"2"]})",
       "invalid type: string \"2\", expected i64 at line 1 column 55"},
      {R"({"job":"save_paper","paper_id":1,"project_ids":3})",
       "invalid type: integer `3`, expected a sequence at line 1 column 49"},
      {R"({"job":"save_project","project_id":1,"keep":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 50"},
      {R"({"job":"retry_pdf","paper_id":1} x)", "trailing characters at line 1 column 34"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Job at line 1 column 1"},
      {"[]", "invalid length 0, expected internally tagged enum Job at line 1 column 2"},
      {R"(["save_paper",12])",
       "invalid length 1, expected struct variant Job::SavePaper with 2 elements at line 1 column "
       "17"},
      {R"(["check_fresh"])",
       "invalid length 0, expected struct variant Job::CheckFresh with 1 element at line 1 column "
       "15"},
      {R"(["check_fresh",1,2])",
       "invalid length 2, expected 1 element in sequence at line 1 column 19"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_job_json(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), error);
  }
}

// Matching is exact and case-sensitive, so \"RUNNING\" falls back to Queued just as the empty text
// does.
TEST(JobState, UnknownTextsReadAsQueued) {
  EXPECT_EQ(job_state_from_text("running"), JobState::Running);
  EXPECT_EQ(job_state_from_text("done"), JobState::Done);
  EXPECT_EQ(job_state_from_text("failed"), JobState::Failed);
  for (const char* t : {"queued", "", "RUNNING", "paused"})
    EXPECT_EQ(job_state_from_text(t), JobState::Queued) << t;
}

// Both ways of finishing a job must free its payload for a new one. Until then, adding an equal
// job inserts nothing and returns the id of the job already there.
TEST(JobQueue, EqualJobIsRefusedWhileQueuedOrRunningAndAcceptedAfter) {
  Queue q;
  for (const char* end : {"done", "failed"}) {
    SCOPED_TRACE(end);
    Enqueued first = q.add(Job::save_paper(12));
    EXPECT_TRUE(first.inserted);
    EXPECT_EQ(q.add(Job::save_paper(12)), (Enqueued{first.id, false}));
    // The result has two layers: the outer one tells whether the query worked, the inner one
    // whether there was a job to claim. Both are checked before the row is read.
    auto claimed = claim_next_job(q.store(), 1);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->id, first.id);
    EXPECT_EQ(q.add(Job::save_paper(12)), (Enqueued{first.id, false}));
    if (std::string(end) == "done") {
      ASSERT_TRUE(mark_job_done(q.store(), first.id, 2));
    } else {
      // The true makes this failure final. With false the job would go back to queued, and the
      // equal job added next would be refused.
      ASSERT_TRUE(mark_job_failure(q.store(), first.id, true, "boom", 2));
    }
    Enqueued again = q.add(Job::save_paper(12));
    EXPECT_TRUE(again.inserted);
    EXPECT_NE(again.id, first.id);
    // Leave nothing queued for the next round.
    ASSERT_TRUE(claim_next_job(q.store(), 3));
    // The job has to be settled, not just claimed: while it is running, the first add of the next
    // round would be refused as a duplicate.
    ASSERT_TRUE(mark_job_done(q.store(), again.id, 3));
  }
}

// Two jobs are the same only if their payloads are equal. Saving paper 12 with and without a
// project list makes two rows, and so does an unset keep beside a false one.
TEST(JobQueue, PayloadsDecideSamenessAndAreStoredAsWritten) {
  Queue q;
  auto with = q.add(Job::save_paper(12, std::vector<int64_t>{3}));
  auto without = q.add(Job::save_paper(12));
  EXPECT_TRUE(with.inserted);
  EXPECT_TRUE(without.inserted);
  EXPECT_NE(with.id, without.id);

  auto unset = q.add(Job::save_project(4));
  auto no = q.add(Job::save_project(4, false));
  EXPECT_TRUE(no.inserted);
  JobRow r = q.row(unset.id);
  EXPECT_EQ(r.kind, "save_project");
  EXPECT_EQ(r.payload, R"({"job":"save_project","project_id":4})");
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.created_at, 1'700'000'000);
  EXPECT_EQ(r.updated_at, 1'700'000'000);
  EXPECT_EQ(q.row(no.id).payload, R"({"job":"save_project","project_id":4,"keep":false})");
}

TEST(JobQueue, NewPaperSavesAreAnnouncedAsQueued) {
  Queue q;
  // Subscribed before the first add, so that the receiver is in place for every record the adds
  // send.
  auto rx = q.lib->progress->subscribe();
  auto saved = q.add(Job::save_paper(12));
  q.add(Job::save_paper(12));  // the same job: no second record
  q.add(Job::save_project(4));
  q.add(Job::retry_pdf(12));
  q.add(Job::check_fresh(12));
  auto refreshed = q.add(Job::refresh_paper(13));

  std::vector<OfflineProgress> got;
  while (auto p = rx.try_recv()) got.push_back(*p);
  // The expected records set only the two ids and leave the other fields at their defaults, so the
  // comparison also checks that nothing else was filled in. Saving and refreshing a paper are
  // announced; project saves, PDF retries and freshness checks are not.
  OfflineProgress a;
  a.job_id = saved.id;
  a.paper_id = 12;
  OfflineProgress b;
  b.job_id = refreshed.id;
  b.paper_id = 13;
  EXPECT_EQ(got, (std::vector<OfflineProgress>{a, b}));
}

// Attempts outrank ids: job 9 with no attempts is claimed before job 5 with one, and job 3, which
// has the lowest id, is passed over because it is done.
TEST(JobQueue, ClaimTakesFewestAttemptsThenLowestId) {
  Queue q;
  q.exec(
      "INSERT INTO jobs(id, kind, payload, state, attempts, created_at, updated_at) VALUES "
      "(5, 'retry_pdf', '{\"job\":\"retry_pdf\",\"paper_id\":1}', 'queued', 1, 10, 10), "
      "(9, 'retry_pdf', '{\"job\":\"retry_pdf\",\"paper_id\":2}', 'queued', 0, 10, 10), "
      "(3, 'retry_pdf', '{\"job\":\"retry_pdf\",\"paper_id\":3}', 'done', 0, 10, 10)");
  auto first = claim_next_job(q.store(), 77);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, 9);
  EXPECT_EQ((*first)->state, JobState::Running);
  EXPECT_EQ((*first)->updated_at, 77);
  EXPECT_EQ(q.row(9).state, JobState::Running);

  auto second = claim_next_job(q.store(), 78);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->id, 5);
  EXPECT_EQ((*second)->attempts, 1);
  // An empty queue is a successful result holding no job, not an error.
  auto none = claim_next_job(q.store(), 79);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Putting a claimed job back is not a failure, so its one earlier attempt is kept as it was and
  // only the state and updated_at change.
  ASSERT_TRUE(requeue_job(q.store(), 5, 80));
  EXPECT_EQ(q.row(5).state, JobState::Queued);
  EXPECT_EQ(q.row(5).attempts, 1);
  EXPECT_EQ(q.row(5).updated_at, 80);

  // Start-up puts every running job back, attempts untouched.
  ASSERT_TRUE(requeue_running_jobs(q.store(), 81));
  EXPECT_EQ(q.row(9).state, JobState::Queued);
  EXPECT_EQ(q.row(9).updated_at, 81);
  // A finished job must not be revived by the start-up requeue.
  EXPECT_EQ(q.row(3).state, JobState::Done);
}

// Only a failure raises attempts: the claim leaves the count alone, the failed try makes it 1 and
// the later success keeps it at 1. The success does clear last_error, so a done row carries no old
// message.
TEST(JobQueue, SettlingCountsAttempts) {
  Queue q;
  auto id = q.add(Job::retry_pdf(1)).id;
  ASSERT_TRUE(claim_next_job(q.store(), 1));
  // The false lets the job be tried again, so it returns to queued with the message stored beside
  // it.
  ASSERT_TRUE(mark_job_failure(q.store(), id, false, "HTTP 503", 2));
  JobRow r = q.row(id);
  EXPECT_EQ(r.state, JobState::Queued);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.last_error, "HTTP 503");
  ASSERT_TRUE(claim_next_job(q.store(), 3));
  ASSERT_TRUE(mark_job_done(q.store(), id, 4));
  r = q.row(id);
  EXPECT_EQ(r.state, JobState::Done);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.updated_at, 4);
}

// Decoding needs only the row, so no store is opened. The message puts the kind and id before the
// parse error, so that the bad row can be found in the table.
TEST(JobQueue, DecodeReportsUnreadablePayloadsAsBadJobs) {
  JobRow row;
  row.id = 3;
  row.kind = "save_paper";
  row.payload = "{}";
  auto r = decode_job(row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, offline::OfflineError::Kind::BadJob);
  EXPECT_EQ(r.error().display(), "bad job: save_paper (3): missing field `job` at line 1 column 2");

  // A payload with a member this reader does not know must still decode.
  row.payload = R"({"job":"save_paper","paper_id":4,"later":"field"})";
  auto ok = decode_job(row);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Job::save_paper(4));
}

// The answer has two flags, queued first and running second, and covers a paper id, a project id
// or both. Rows 2 and 3 are unreadable, one because its paper_id is a string, and must neither
// count nor make the lookup fail.
TEST(JobQueue, PendingForIgnoresFreshnessChecksAndUnreadablePayloads) {
  Queue q;
  q.add(Job::check_fresh(5));
  q.exec(
      "INSERT INTO jobs(kind, payload, state, created_at, updated_at) VALUES "
      "('save_paper', '{\"job\":\"save_paper\",\"paper_id\":\"5\"}', 'queued', 1, 1), "
      "('save_paper', 'not json', 'running', 1, 1)");
  EXPECT_EQ(jobs_pending_for(q.store(), 5, std::nullopt), (JobsPending{false, false}));

  auto saving = q.add(Job::save_paper(5)).id;
  q.add(Job::save_project(8, true));
  EXPECT_EQ(jobs_pending_for(q.store(), 5, std::nullopt), (JobsPending{true, false}));
  EXPECT_EQ(jobs_pending_for(q.store(), std::nullopt, 8), (JobsPending{true, false}));
  // Paper and project ids are separate: the queued save of paper 5 does not count for project 5.
  EXPECT_EQ(jobs_pending_for(q.store(), std::nullopt, 5), (JobsPending{false, false}));

  // Claiming takes the oldest queued job first: the freshness check (id 1).
  ASSERT_TRUE(claim_next_job(q.store(), 2));
  ASSERT_TRUE(claim_next_job(q.store(), 2));  // the unreadable one (id 2)
  auto claimed = claim_next_job(q.store(), 2);
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_EQ((*claimed)->id, saving);
  // With both ids given, either may set a flag: running comes from paper 5, just claimed, and
  // queued from project 8.
  EXPECT_EQ(jobs_pending_for(q.store(), 5, 8), (JobsPending{true, true}));
}

// The result tells whether a row was removed, so it is false for a running job and also for one
// that has already been deleted.
TEST(JobQueue, OnlyQueuedJobsAreDeleted) {
  Queue q;
  auto a = q.add(Job::save_paper(1)).id;
  auto b = q.add(Job::save_paper(2)).id;
  ASSERT_TRUE(claim_next_job(q.store(), 1));  // a is running
  EXPECT_EQ(delete_queued_job(q.store(), a), false);
  EXPECT_EQ(delete_queued_job(q.store(), b), true);
  EXPECT_EQ(delete_queued_job(q.store(), b), false);
  EXPECT_EQ(list_jobs_in_state(q.store(), JobState::Queued)->size(), 0u);
  EXPECT_EQ(list_jobs_in_state(q.store(), JobState::Running)->size(), 1u);
}

namespace {

// The answer of reading every queued and running payload, as the queue used
// to find it.
JobsPending pending_by_reading_all(store::LibraryStore& s, std::optional<int64_t> paper,
                                   std::optional<int64_t> project) {
  // Serves as the slow but plain reference for jobs_pending_for: it parses each payload and never
  // looks at the kind column.
  JobsPending out;
  for (JobState state : {JobState::Queued, JobState::Running}) {
    bool found = false;
    auto rows = list_jobs_in_state(s, state);
    for (const JobRow& row : *rows) {
      auto job = parse_job_json(row.payload);
      if (!job) continue;
      // The test of the requested id comes first, so an id that was not asked for matches no job.
      if (paper && job->saved_paper() == paper) found = true;
      if (project && job->kind == Job::Kind::SaveProject && job->project_id == *project)
        found = true;
    }
    (state == JobState::Queued ? out.queued : out.running) = found;
  }
  return out;
}

}  // namespace

TEST(JobQueue, PendingForByIndexAgreesWithReadingEveryPayloadAlsoForOlderRows) {
  // Rows written before the queue kept ids beside the payload, in every form
  // a payload may take; the opening that adds the ids fills them in.
  mo::testing::TempDir dir;
  {
    // The connection lives only in this block, so it is closed before open_store opens the same
    // folder.
    auto c = sql::Connection::open((dir / "morsella.db").string());
    ASSERT_TRUE(c);
    // Applies just the first five migrations, which leaves the later ones to run over the rows
    // inserted here.
    ASSERT_TRUE(store::run_migrations(*c, store::migrations().subspan(0, 5)));
    // Several rows would mislead a lookup that does less than a full parse. Paper 13 is followed
    // by a second paper_id, paper 15 has a bad project_ids, and the last row has the kind
    // save_paper but a payload saving project 18. Project 9 is running through its own job, and
    // its mention in the queued paper 11 must not make it queued as well.
    ASSERT_TRUE(c->exec(R"sql(
      INSERT INTO jobs(kind, payload, state, created_at, updated_at) VALUES
        ('save_paper', '{"job":"save_paper","paper_id":5}', 'queued', 1, 1),
        ('refresh_paper', '["refresh_paper",6]', 'queued', 1, 1),
        ('retry_pdf', '{"paper_id":7,"job":"retry_pdf"}', 'running', 1, 1),
        ('check_fresh', '{"job":"check_fresh","paper_id":8}', 'queued', 1, 1),
        ('save_project', '{"job":"save_project","project_id":9,"keep":true}', 'running', 1, 1),
        ('save_project', '["save_project",10,null]', 'queued', 1, 1),
        ('save_paper', '{"job":"save_paper","paper_id":11,"project_ids":[9,10]}', 'queued', 1, 1),
        ('save_paper', 'not json', 'queued', 1, 1),
        ('save_paper', '{"job":"save_paper","paper_id":"12"}', 'queued', 1, 1),
        ('save_paper', '{"job":"save_paper","paper_id":13,"paper_id":14}', 'queued', 1, 1),
        ('save_paper', '{"job":"save_paper","paper_id":15,"project_ids":"x"}', 'queued', 1, 1),
        ('save_paper', '{"job":"save_paper","paper_id":16}', 'done', 1, 1),
        ('save_paper', '{"job":"save_paper","paper_id":17}', 'paused', 1, 1),
        ('save_paper', '{"job":"save_project","project_id":18}', 'queued', 1, 1)
    )sql"));
  }
  auto opened = store::open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().display();
  store::LibraryStore& s = **opened;
  auto compare = [&](const char* when) {
    // The range covers each id used in the rows and some used in none, such as 0, as well as 19
    // and 20, which get jobs only later.
    for (int64_t id = 0; id <= 20; ++id) {
      EXPECT_EQ(jobs_pending_for(s, id, std::nullopt), pending_by_reading_all(s, id, std::nullopt))
          << when << ": paper " << id;
      EXPECT_EQ(jobs_pending_for(s, std::nullopt, id), pending_by_reading_all(s, std::nullopt, id))
          << when << ": project " << id;
    }
  };
  compare("after opening");
  // Fixed answers, in case both ways of looking are wrong in the same manner.
  EXPECT_EQ(jobs_pending_for(s, 7, std::nullopt), (JobsPending{false, true}));
  EXPECT_EQ(jobs_pending_for(s, std::nullopt, 10), (JobsPending{true, false}));

  // Jobs queued and moved on since go through the queue's own writes.
  OfflineLibrary lib;
  lib.store = *opened;
  lib.clock = std::make_shared<ManualClock>(0, 1'700'000'000);
  lib.progress = std::make_shared<Broadcast<OfflineProgress>>(kProgressCapacity);
  ASSERT_TRUE(enqueue_job(lib, Job::retry_pdf(19)));
  ASSERT_TRUE(enqueue_job(lib, Job::save_project(20)));
  ASSERT_TRUE(enqueue_job(lib, Job::check_fresh(19)));
  // With equal attempts the lowest ids go first, so the two claims move papers 5 and 6 from queued
  // to running.
  ASSERT_TRUE(claim_next_job(s, 2));
  ASSERT_TRUE(claim_next_job(s, 2));
  compare("after new jobs");
}

TEST(JobQueue, FinishedJobsGoAfterThirtyDays) {
  Queue q;
  const int64_t now = 1'700'000'000;
  const int64_t day = 86'400;
  // created_at is always 1, so a job's age can only come from updated_at. The doubled braces are
  // fmt's escape and store {} as the payload, which is no readable job: dropping goes by state and
  // age alone.
  auto row = [&](const char* state, int64_t age_days) {
    q.exec(fmt::format("INSERT INTO jobs(kind, payload, state, created_at, updated_at) VALUES "
                       "('save_paper', '{{}}', '{}', 1, {})",
                       state, now - age_days * day));
  };
  row("done", 31);     // 1: goes
  row("failed", 45);   // 2: goes
  row("done", 30);     // 3: exactly 30 days: stays
  row("failed", 2);    // 4: stays
  row("queued", 90);   // 5: waiting, however old: stays
  row("running", 90);  // 6: stays
  ASSERT_TRUE(drop_finished_jobs(q.store(), now));
  std::vector<int64_t> left;
  for (JobState st : {JobState::Queued, JobState::Running, JobState::Done, JobState::Failed}) {
    auto rows = list_jobs_in_state(q.store(), st);
    for (const JobRow& r : *rows) left.push_back(r.id);
  }
  // The rows were collected state by state, giving 5, 6, 3, 4, so they are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<int64_t>{3, 4, 5, 6}));
}
