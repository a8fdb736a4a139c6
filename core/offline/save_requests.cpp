#include "core/offline/save_requests.h"

#include <filesystem>
#include <system_error>

#include "core/app/jobs.h"
#include "core/app/readiness.h"
#include "core/base/json.h"
#include "core/offline/messages.h"
#include "core/offline/paper_lock.h"
#include "core/offline/paths.h"
#include "core/offline/save.h"
#include "core/offline/writer.h"
#include "core/store/bundles.h"
#include "core/store/kv.h"
#include "core/store/papers.h"

namespace mo::offline {

namespace {

using app::CommandError;
using app::Job;
using app::JobState;

CommandError invalid_id() {
  return app::command_error(app::code::kInvalidArgument, "That is not a valid id.");
}

CommandResult<Unit> require_signed_in(app::Core& core) {
  return app::require_signed_in_for_offline(app::read_session_state(core));
}

// Queues the job, marks the paper wanted now and wakes the runner.
CommandResult<SaveReply> queue_paper_job(app::Core& core, const Job& job) {
  auto q = app::enqueue_job(*core.offline, job);
  if (!q) return fail(offline_command_error(std::move(q).error()));
  app::mark_wanted_now(core, job.paper_id);
  app::wake_job_runner(core);
  return SaveReply{job.paper_id, q->inserted, false};
}

void send_removed(app::OfflineLibrary& library, int64_t paper_id) {
  app::OfflineProgress p;
  p.paper_id = paper_id;
  p.stage = app::OfflineStage::Removed;
  library.send_progress(std::move(p));
}

// The paper's save jobs (save, refresh, PDF retry) in one state, decoded;
// rows that do not decode are skipped.
store::StoreResult<std::vector<int64_t>> paper_jobs(store::LibraryStore& store, JobState state,
                                                    int64_t paper_id) {
  MO_TRY_ASSIGN(std::vector<app::JobRow> rows, app::list_jobs_in_state(store, state));
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    auto job = app::decode_job(row);
    if (job && job->saved_paper() == paper_id) ids.push_back(row.id);
  }
  return ids;
}

// The paper's lock, for cleaning up its bundle. When a save holds it (the
// folder mirror's, or one that started meanwhile) that save is asked to
// stop and is waited for, so the cleanup never races a save that would
// then mark a half-removed bundle ready. Empty when `stop` came first.
class CleanupLock {
 public:
  CleanupLock(app::OfflineLibrary& library, int64_t paper_id, std::stop_token stop)
      : library_(library), paper_id_(paper_id) {
    std::string key = paper_lock_key(library.offline_root, paper_id);
    guard_ = paper_locks().try_lock(key);
    if (guard_) return;
    library.cancelled_papers.insert(paper_id);
    marked_ = true;
    guard_ = paper_locks().lock(key, stop);
  }
  ~CleanupLock() {
    // The save that was asked to stop has ended; a later save of the paper
    // is a new request and must not find the mark.
    if (marked_) library_.cancelled_papers.erase(paper_id_);
  }
  explicit operator bool() const { return static_cast<bool>(guard_); }

 private:
  app::OfflineLibrary& library_;
  int64_t paper_id_;
  PaperLocks::Guard guard_;
  bool marked_ = false;
};

}  // namespace

std::string serialize_save_reply(const SaveReply& reply) {
  json::OrderedJson o = json::OrderedJson::object();
  o["id"] = reply.id;
  o["queued"] = reply.queued;
  o["already_saved"] = reply.already_saved;
  return json::to_compact(o);
}

CommandResult<SaveReply> request_save_paper(app::Core& core, int64_t paper_id) {
  if (paper_id < 1) return fail(invalid_id());
  MO_TRY(require_signed_in(core));
  auto ready = store::is_bundle_ready(*core.store, paper_id);
  if (!ready) return fail(offline_command_error(std::move(ready).error()));
  if (*ready) return SaveReply{paper_id, false, true};
  return queue_paper_job(core, Job::save_paper(paper_id));
}

CommandResult<SaveReply> request_save_project(app::Core& core, int64_t project_id, bool keep) {
  if (project_id < 1) return fail(invalid_id());
  MO_TRY(require_signed_in(core));
  if (keep) {
    auto kept = keep_project_offline(*core.offline, project_id, true);
    if (!kept) return fail(offline_command_error(std::move(kept).error()));
  }
  auto q = app::enqueue_job(*core.offline,
                            Job::save_project(project_id, keep ? std::optional<bool>(true)
                                                               : std::nullopt));
  if (!q) return fail(offline_command_error(std::move(q).error()));
  app::wake_job_runner(core);
  return SaveReply{project_id, q->inserted, false};
}

CommandResult<SaveReply> retry_paper_save(app::Core& core, int64_t paper_id) {
  if (paper_id < 1) return fail(invalid_id());
  auto bundle = store::get_bundle(*core.store, paper_id);
  if (!bundle) return fail(library_read_error(std::move(bundle).error()));
  if (*bundle && (*bundle)->state == store::BundleState::Ready) {
    if ((*bundle)->pdf_status != "none") return SaveReply{paper_id, false, true};
    return queue_paper_job(core, Job::retry_pdf(paper_id));
  }
  return queue_paper_job(core, Job::save_paper(paper_id));
}

CommandResult<Unit> cancel_paper_save(app::Core& core, int64_t paper_id, std::stop_token stop) {
  if (paper_id < 1) return fail(invalid_id());
  store::LibraryStore& db = *core.store;
  app::OfflineLibrary& library = *core.offline;
  auto store_failed = [](store::StoreError e) { return offline_command_error(std::move(e)); };

  auto queued = paper_jobs(db, JobState::Queued, paper_id);
  if (!queued) return fail(store_failed(std::move(queued).error()));
  for (int64_t id : *queued) {
    auto gone = app::delete_queued_job(db, id);
    if (!gone) return fail(store_failed(std::move(gone).error()));
  }

  auto running = paper_jobs(db, JobState::Running, paper_id);
  if (!running) return fail(store_failed(std::move(running).error()));
  if (!running->empty()) {
    // The running save stops before its next step and removes what it wrote.
    library.cancelled_papers.insert(paper_id);
    return Unit{};
  }

  CleanupLock held(library, paper_id, stop);
  if (!held) return fail(offline_command_error(OfflineError::cancelled()));
  app::forget_wanted_now(core, paper_id);
  auto bundle = store::get_bundle(db, paper_id);
  if (!bundle) return fail(store_failed(std::move(bundle).error()));
  if (*bundle && (*bundle)->state == store::BundleState::Ready) return Unit{};
  if (*bundle) {
    auto removed = remove_paper_bundle(library, paper_id);
    if (!removed) return fail(offline_command_error(std::move(removed).error()));
  }
  send_removed(library, paper_id);
  return Unit{};
}

CommandResult<Unit> remove_saved_paper(app::Core& core, int64_t paper_id, std::stop_token stop) {
  if (paper_id < 1) return fail(invalid_id());
  app::OfflineLibrary& library = *core.offline;
  CleanupLock held(library, paper_id, stop);
  if (!held) return fail(offline_command_error(OfflineError::cancelled()));
  app::forget_wanted_now(core, paper_id);

  // A folder that is not there is fine; one that stays is an error, and the
  // store keeps its rows so the library still shows the paper.
  std::filesystem::path folder = bundle_dir(library.offline_root, paper_id);
  std::error_code ec;
  bool there = std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
  if (there && !remove_bundle_tree(folder))
    return fail(offline_command_error(
        OfflineError::io("the paper's folder could not be removed")));
  store::LibraryStore& db = *core.store;
  for (auto step : {store::delete_paper_fts, store::delete_bundle,
                    store::delete_paper_if_unreferenced}) {
    auto r = step(db, paper_id);
    if (!r) return fail(offline_command_error(std::move(r).error()));
  }
  send_removed(library, paper_id);
  return Unit{};
}

CommandResult<Unit> set_storage_cap(app::Core& core, uint64_t bytes) {
  if (bytes == 0)
    return fail(app::command_error(app::code::kInvalidArgument,
                                   "The storage limit must be more than nothing."));
  auto r = store::kv_set(*core.store, store::kKeyStorageCap, std::to_string(bytes));
  if (!r) return fail(offline_command_error(std::move(r).error()));
  return Unit{};
}

CommandResult<Unit> set_keep_project(app::Core& core, int64_t project_id, bool keep) {
  if (project_id < 1) return fail(invalid_id());
  if (keep) MO_TRY(require_signed_in(core));
  auto r = keep_project_offline(*core.offline, project_id, keep);
  if (!r) return fail(offline_command_error(std::move(r).error()));
  if (keep) app::wake_job_runner(core);
  return Unit{};
}

OfflineResult<Unit> keep_project_offline(app::OfflineLibrary& library, int64_t project_id,
                                         bool keep) {
  store::LibraryStore& db = *library.store;
  MO_TRY_ASSIGN(std::optional<store::ProjectRow> row, store::get_project(db, project_id));
  if (!row) {
    store::ProjectRow placeholder;
    placeholder.id = project_id;
    placeholder.updated_at = library.clock->unix_now();
    MO_TRY(store::upsert_project(db, placeholder));
  }
  MO_TRY(store::set_project_keep_offline(db, project_id, keep));
  if (keep) MO_TRY(app::enqueue_job(library, Job::save_project(project_id)));
  return Unit{};
}

}  // namespace mo::offline
