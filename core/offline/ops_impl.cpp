/*
 * Adapts the job runner's four operations to the library's free functions. Each method turns its
 * arguments into what the matching function takes, runs it on the shared library, and reduces its
 * result to plain success or the error. Project saves and freshness checks also pass through a
 * filter that tells a stopped request from a real network failure.
 */
#include "core/offline/ops_impl.h"

#include "core/offline/freshness.h"
#include "core/offline/project_save.h"
#include "core/offline/save.h"

namespace mo::offline {

namespace {

// A request the program's stop aborted fails as a network error; the job it
// belonged to was cut short, not failed, and is resumed at the next start.
OfflineResult<Unit> unless_stopped(OfflineResult<Unit> r, const std::stop_token& stop) {
  // All three conditions must hold: success that came despite a stop stays success, and a store
  // error keeps its own kind.
  if (!r && stop.stop_requested() && r.error().is_api(api::ApiError::Kind::Network))
    return fail(OfflineError::stopped());
  return r;
}

}  // namespace

OfflineResult<Unit> LibraryOfflineOps::save_paper(int64_t paper_id,
                                                  const PaperSaveRequest& request,
                                                  std::stop_token stop) {
  SaveOptions options;
  // Job ids start at 1 here; 0 or less leaves the option unset.
  if (request.job_id > 0) options.job_id = request.job_id;
  options.project_ids = request.project_ids;
  options.refresh = request.refresh;
  options.retry_pdf = request.pdf_only;
  MO_TRY(save_paper_offline(*library_, paper_id, options, std::move(stop)));
  return Unit{};
}

OfflineResult<Unit> LibraryOfflineOps::save_project(int64_t project_id, std::optional<bool> keep,
                                                    int64_t job_id, std::stop_token stop) {
  return unless_stopped(
      save_project_offline(*library_, project_id, keep,
                           job_id > 0 ? std::optional<int64_t>(job_id) : std::nullopt, stop),
      stop);
}

OfflineResult<Unit> LibraryOfflineOps::check_freshness(int64_t paper_id, std::stop_token stop) {
  auto checked = check_paper_freshness(*library_, paper_id, stop);
  if (!checked) return unless_stopped(fail(std::move(checked).error()), stop);
  return Unit{};
}

OfflineResult<Unit> LibraryOfflineOps::queue_kept_projects() {
  // The qualifier is needed: the bare name would find this method itself. The count of new jobs is
  // dropped.
  MO_TRY(offline::queue_kept_projects(*library_));
  return Unit{};
}

}  // namespace mo::offline
