// The durable queue of the offline library's background work: the job
// record and its JSON, the job states, queueing without duplicates, claiming
// and settling jobs, and the questions the status query asks of the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/contexts.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/offline/errors.h"
#include "core/store/store.h"

namespace mo::app {

// One background job. Which fields count depends on the kind: paper_id for
// the paper kinds, project_id for SaveProject, project_ids only for
// SavePaper and keep only for SaveProject.
struct Job {
  enum class Kind { SavePaper, RefreshPaper, RetryPdf, SaveProject, CheckFresh };
  Kind kind = Kind::SavePaper;
  int64_t paper_id = 0;
  int64_t project_id = 0;
  std::optional<std::vector<int64_t>> project_ids;
  std::optional<bool> keep;

  static Job save_paper(int64_t paper_id,
                        std::optional<std::vector<int64_t>> project_ids = std::nullopt) {
    return {Kind::SavePaper, paper_id, 0, std::move(project_ids), std::nullopt};
  }
  static Job refresh_paper(int64_t paper_id) { return {Kind::RefreshPaper, paper_id, 0, {}, {}}; }
  static Job retry_pdf(int64_t paper_id) { return {Kind::RetryPdf, paper_id, 0, {}, {}}; }
  static Job save_project(int64_t project_id, std::optional<bool> keep = std::nullopt) {
    return {Kind::SaveProject, 0, project_id, std::nullopt, keep};
  }
  static Job check_fresh(int64_t paper_id) { return {Kind::CheckFresh, paper_id, 0, {}, {}}; }

  // The paper a save_paper, refresh_paper or retry_pdf job saves; none for
  // the other kinds (a freshness check only reads its paper).
  std::optional<int64_t> saved_paper() const;

  bool operator==(const Job&) const = default;
};

// "save_paper", "refresh_paper", "retry_pdf", "save_project", "check_fresh":
// the JSON tag and the row's kind.
std::string_view job_tag(Job::Kind kind);

// Compact JSON, "job" first, then the kind's fields; an unset optional field
// is left out (never null), so equal requests give byte-equal payloads.
std::string serialize_job(const Job& job);

// Strict reading of a stored payload: one object (or an array of the tag and
// the fields in order) and nothing after it. The tag may stand anywhere in
// the object; unknown members are ignored; a member given twice, a missing
// required field, a wrong type or an unknown tag is an error with the
// reader's wording and position.
json::JResult<Job> parse_job_json(std::string_view text);

enum class JobState { Queued, Running, Done, Failed };
std::string_view job_state_text(JobState s);
// Any text but "running", "done" and "failed" reads as queued.
JobState job_state_from_text(std::string_view text);

struct JobRow {
  int64_t id = 0;
  std::string kind;
  std::string payload;
  JobState state = JobState::Queued;
  int64_t attempts = 0;
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const JobRow&) const = default;
};

struct Enqueued {
  int64_t id = 0;
  bool inserted = false;  // false: an equal job was already queued or running
  bool operator==(const Enqueued&) const = default;
};

// Queues `job` unless a job of the same kind and byte-equal payload is queued
// or running (checked and inserted under one hold of the store's lock). A new
// save_paper or refresh_paper job is announced as "queued" on the progress
// channel.
offline::OfflineResult<Enqueued> enqueue_job(const OfflineLibrary& library, const Job& job);

// Marks the queued job with the fewest attempts (then the lowest id) as
// running and returns it; none when nothing is queued.
store::StoreResult<std::optional<JobRow>> claim_next_job(store::LibraryStore& store, int64_t now);
// Back to queued, attempts untouched.
store::StoreResult<Unit> requeue_job(store::LibraryStore& store, int64_t id, int64_t now);
// Lowest id first; fails as a whole on the first unreadable row.
store::StoreResult<std::vector<JobRow>> list_jobs_in_state(store::LibraryStore& store,
                                                           JobState state);
store::StoreResult<std::vector<JobRow>> list_jobs_in_state(sql::Connection& c, JobState state);
// The row's job, or BadJob "{kind} ({id}): {reader's error}".
offline::OfflineResult<Job> decode_job(const JobRow& row);

// Removes a job that is still queued (a cancelled save); true when a row
// went. A job the runner claimed meanwhile is left alone: the cancel set
// stops it instead.
store::StoreResult<bool> delete_queued_job(store::LibraryStore& store, int64_t id);

// Settling a claimed job: done clears last_error; a failure counts an attempt
// and leaves the job queued for another try or failed for good. Only a job
// still running is touched, so settling twice counts once.
store::StoreResult<Unit> mark_job_done(store::LibraryStore& store, int64_t id, int64_t now);
store::StoreResult<Unit> mark_job_failure(store::LibraryStore& store, int64_t id, bool give_up,
                                          std::string_view error_text, int64_t now);

// The same three on a connection the caller holds (inside its transaction).
store::StoreResult<bool> delete_queued_job(sql::Connection& c, int64_t id);
store::StoreResult<Unit> mark_job_done(sql::Connection& c, int64_t id, int64_t now);
store::StoreResult<Unit> mark_job_failure(sql::Connection& c, int64_t id, bool give_up,
                                          std::string_view error_text, int64_t now);
// At start-up: every job left running by the last run goes back to queued.
store::StoreResult<Unit> requeue_running_jobs(store::LibraryStore& store, int64_t now);
// At opening: done and failed jobs last touched more than 30 days before
// `now` are removed. Nothing reads finished jobs back; kept forever they
// would only grow the table.
store::StoreResult<Unit> drop_finished_jobs(store::LibraryStore& store, int64_t now);

struct JobsPending {
  bool queued = false;   // a queued job names the paper or project
  bool running = false;  // a running job does
  bool operator==(const JobsPending&) const = default;
};
// Whether a save of the paper (save_paper, refresh_paper, retry_pdf) or of
// the project (save_project) waits or runs. Freshness checks never count; a
// list that cannot be read or a payload that cannot be parsed is skipped.
JobsPending jobs_pending_for(store::LibraryStore& store, std::optional<int64_t> paper_id,
                             std::optional<int64_t> project_id);

}  // namespace mo::app
