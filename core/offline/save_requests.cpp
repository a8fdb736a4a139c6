#include "core/offline/save_requests.h"

#include <filesystem>
#include <system_error>

#include "core/app/jobs.h"
#include "core/app/readiness.h"
#include "core/base/json.h"
#include "core/base/test_hook.h"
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
store::StoreResult<std::vector<int64_t>> paper_jobs(sql::Connection& c, JobState state,
                                                    int64_t paper_id) {
  MO_TRY_ASSIGN(std::vector<app::JobRow> rows, app::list_jobs_in_state(c, state));
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    auto job = app::decode_job(row);
    if (job && job->saved_paper() == paper_id) ids.push_back(row.id);
  }
  return ids;
}

struct CancelInStore {
  bool running = false;       // a save of the paper runs: it must be told to stop
  bool rows_removed = false;  // the unfinished bundle's rows went
};

// One transaction: the paper's queued save jobs go; unless a save of it is
// running, with `remove_rows` the paper's rows go too, so no restart can
// find the jobs gone but a half-saved bundle left, or the reverse.
store::StoreResult<CancelInStore> cancel_in_store(store::LibraryStore& db, int64_t paper_id,
                                                  bool remove_rows) {
  return db.with([&](sql::Connection& c) -> store::StoreResult<CancelInStore> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    CancelInStore out;
    MO_TRY_ASSIGN(std::vector<int64_t> queued, paper_jobs(c, JobState::Queued, paper_id));
    for (int64_t id : queued) MO_TRY(app::delete_queued_job(c, id));
    MO_TRY_ASSIGN(std::vector<int64_t> running, paper_jobs(c, JobState::Running, paper_id));
    out.running = !running.empty();
    if (!out.running && remove_rows) {
      MO_TRY(store::delete_saved_paper_rows(c, paper_id, /*keep_paper_row=*/false));
      out.rows_removed = true;
    }
    MO_TRY(tx.commit());
    return out;
  });
}

// Watches the progress channel while a cleanup waits for a save: a save that
// was told to stop may remove the paper itself and say so, and the user's
// one request must not be answered with two "removed" events.
class RemovedWatch {
 public:
  RemovedWatch(app::OfflineLibrary& library, int64_t paper_id)
      : receiver_(library.progress->subscribe()), paper_id_(paper_id) {}
  bool seen() {
    while (auto p = receiver_.try_recv())
      if (p->stage == app::OfflineStage::Removed && p->paper_id == paper_id_) return true;
    return false;
  }

 private:
  Broadcast<app::OfflineProgress>::Receiver receiver_;
  int64_t paper_id_;
};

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
  // Lets go of the lock (and the stop mark) before the end of the scope.
  void release() {
    guard_.unlock();
    if (marked_) library_.cancelled_papers.erase(paper_id_);
    marked_ = false;
  }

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
  if (paper_id < 1) return fail(app::invalid_id_error());
  MO_TRY(require_signed_in(core));
  auto ready = store::is_bundle_ready(*core.store, paper_id);
  if (!ready) return fail(offline_command_error(std::move(ready).error()));
  if (*ready) return SaveReply{paper_id, false, true};
  return queue_paper_job(core, Job::save_paper(paper_id));
}

CommandResult<SaveReply> request_save_project(app::Core& core, int64_t project_id, bool keep) {
  if (project_id < 1) return fail(app::invalid_id_error());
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
  if (paper_id < 1) return fail(app::invalid_id_error());
  auto bundle = store::get_bundle(*core.store, paper_id);
  if (!bundle) return fail(library_read_error(std::move(bundle).error()));
  if (*bundle && (*bundle)->state == store::BundleState::Ready) {
    if ((*bundle)->pdf_status != "none") return SaveReply{paper_id, false, true};
    return queue_paper_job(core, Job::retry_pdf(paper_id));
  }
  return queue_paper_job(core, Job::save_paper(paper_id));
}

CommandResult<Unit> cancel_paper_save(app::Core& core, int64_t paper_id, std::stop_token stop) {
  if (paper_id < 1) return fail(app::invalid_id_error());
  store::LibraryStore& db = *core.store;
  app::OfflineLibrary& library = *core.offline;
  auto store_failed = [](store::StoreError e) { return offline_command_error(std::move(e)); };
  // The running save stops before its next step and removes what it wrote.
  auto stop_running_save = [&] {
    library.cancelled_papers.insert(paper_id);
    return Unit{};
  };

  auto first = cancel_in_store(db, paper_id, /*remove_rows=*/false);
  if (!first) return fail(store_failed(std::move(first).error()));
  if (first->running) return stop_running_save();

  RemovedWatch watch(library, paper_id);
  bool rows_removed = false;
  {
    CleanupLock held(library, paper_id, stop);
    if (!held) return fail(offline_command_error(OfflineError::cancelled()));
    app::forget_wanted_now(core, paper_id);
    // Under the paper's lock no save changes the bundle meanwhile.
    auto bundle = store::get_bundle(db, paper_id);
    if (!bundle) return fail(store_failed(std::move(bundle).error()));
    if (*bundle && (*bundle)->state == store::BundleState::Ready) return Unit{};
    test_hook(kHookRemovalStart);
    auto second = cancel_in_store(db, paper_id, /*remove_rows=*/bundle->has_value());
    if (!second) return fail(store_failed(std::move(second).error()));
    if (second->running) {
      // Claimed since the first look: that save waits for this lock and
      // then finds the mark before its first step.
      held.release();
      return stop_running_save();
    }
    rows_removed = second->rows_removed;
    if (rows_removed) {
      test_hook(kHookRemovalRowsGone);
      // The folder goes with the paper's lock still held; a failure leaves a
      // folder without rows, which the next open removes.
      remove_bundle_tree(bundle_dir(library.offline_root, paper_id));
    }
  }
  if (!watch.seen()) send_removed(library, paper_id);
  return Unit{};
}

CommandResult<Unit> remove_saved_paper(app::Core& core, int64_t paper_id, std::stop_token stop) {
  if (paper_id < 1) return fail(app::invalid_id_error());
  app::OfflineLibrary& library = *core.offline;
  RemovedWatch watch(library, paper_id);
  OfflineResult<bool> removed;
  {
    CleanupLock held(library, paper_id, stop);
    if (!held) return fail(offline_command_error(OfflineError::cancelled()));
    app::forget_wanted_now(core, paper_id);
    removed = remove_paper_bundle(library, paper_id);
  }
  if (!removed) return fail(offline_command_error(std::move(removed).error()));
  // The paper has left the library either way; a folder that stayed is
  // reported, and the next open removes it.
  if (!watch.seen()) send_removed(library, paper_id);
  if (!*removed)
    return fail(offline_command_error(
        OfflineError::io("the paper's folder could not be removed")));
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
  if (project_id < 1) return fail(app::invalid_id_error());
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
