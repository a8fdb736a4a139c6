#include "core/app/job_runner.h"

#include <set>

#include "core/app/forwarders.h"
#include "core/app/jobs.h"
#include "core/app/readiness.h"

namespace mo::app {

namespace {

using offline::OfflineError;

offline::OfflineResult<Unit> run_job(offline::OfflineOps& ops, const Job& job, int64_t job_id,
                                     std::stop_token stop) {
  offline::PaperSaveRequest req;
  req.job_id = job_id;
  switch (job.kind) {
    case Job::Kind::SavePaper:
      req.project_ids = job.project_ids;
      return ops.save_paper(job.paper_id, req, stop);
    case Job::Kind::RefreshPaper:
      req.refresh = true;
      return ops.save_paper(job.paper_id, req, stop);
    case Job::Kind::RetryPdf:
      req.pdf_only = true;
      return ops.save_paper(job.paper_id, req, stop);
    case Job::Kind::SaveProject: return ops.save_project(job.project_id, job.keep, job_id, stop);
    case Job::Kind::CheckFresh: return ops.check_freshness(job.paper_id, stop);
  }
  return Unit{};
}

// Errors that repeating cannot mend: the job fails at once.
bool is_final(const OfflineError& e) {
  return e.is_api(api::ApiError::Kind::NotFound) || e.kind == OfflineError::Kind::CapExceeded ||
         e.kind == OfflineError::Kind::BadJob;
}

}  // namespace

store::StoreResult<bool> run_job_pass(Core& core, std::stop_token stop) {
  store::LibraryStore& store = *core.store;
  OfflineLibrary& library = *core.offline;
  std::set<int64_t> seen;
  while (!stop.stop_requested()) {
    // Look ahead: the next job in line. Meeting one already run in this pass
    // means every queued job had its turn.
    MO_TRY_ASSIGN(auto ahead, claim_next_job(store, library.clock->unix_now()));
    if (!ahead) return false;
    bool again = !seen.insert(ahead->id).second;
    MO_TRY(requeue_job(store, ahead->id, library.clock->unix_now()));
    if (again) return false;

    MO_TRY_ASSIGN(auto claimed, claim_next_job(store, library.clock->unix_now()));
    if (!claimed) return false;
    const JobRow& row = *claimed;

    auto job = decode_job(row);
    offline::OfflineResult<Unit> outcome =
        job ? run_job(*core.offline_ops, *job, row.id, stop) : fail(job.error());
    int64_t now = library.clock->unix_now();
    std::optional<int64_t> paper = job ? job->saved_paper() : std::nullopt;
    if (paper) library.cancelled_papers.erase(*paper);

    // Settled by what the operation says, not by whether the program is
    // stopping meanwhile: a job that finished (done, cancelled by the user,
    // failed for good) while the stop was being asked for must not run again
    // at the next start. Only a job the stop cut short waits for it, without
    // using an attempt; the loop then ends the pass.
    if (!outcome && outcome.error().kind == OfflineError::Kind::Stopped) {
      MO_TRY(requeue_job(store, row.id, now));
      return false;
    }
    if (outcome) {
      MO_TRY(mark_job_done(store, row.id, now));
      continue;
    }
    const OfflineError& e = outcome.error();
    if (e.kind == OfflineError::Kind::Cancelled) {
      // The user cancelled this save: its request is over, so a later save
      // of the paper is not the one they asked for.
      if (paper) forget_wanted_now(core, *paper);
      MO_TRY(mark_job_done(store, row.id, now));
      continue;
    }
    if (e.is_signed_out()) {
      MO_TRY(requeue_job(store, row.id, now));
      return true;
    }
    bool give_up = is_final(e) || row.attempts + 1 >= library.settings.max_job_attempts;
    MO_TRY(mark_job_failure(store, row.id, give_up, e.display(), now));
  }
  return false;
}

void job_runner_step(Core& core, std::stop_token stop) {
  if (!core.offline_ops) return;
  if (!can_sync(core)) return;
  core.job_running.exchange(true);
  send_overall_state(core);
  auto pass = run_job_pass(core, stop);
  core.job_running.exchange(false);
  send_overall_state(core);
  // Publish the session as it is now, so the page learns of the sign-out.
  if (pass && *pass) read_session_state(core);
}

void job_runner_task(Core& core, std::stop_token stop) {
  while (!stop.stop_requested()) {
    job_runner_step(core, stop);
    core.job_wake.wait_for(*core.clock, kJobRunnerIdle, stop);
  }
}

}  // namespace mo::app
