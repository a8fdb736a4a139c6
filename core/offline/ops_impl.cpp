#include "core/offline/ops_impl.h"

#include "core/offline/save.h"

namespace mo::offline {

namespace {
OfflineError not_built(std::string_view what) {
  return OfflineError::bad_job(std::string(what) + " is not available in this version");
}
}  // namespace

OfflineResult<Unit> LibraryOfflineOps::save_paper(int64_t paper_id,
                                                  const PaperSaveRequest& request,
                                                  std::stop_token stop) {
  SaveOptions options;
  if (request.job_id > 0) options.job_id = request.job_id;
  options.project_ids = request.project_ids;
  options.refresh = request.refresh;
  options.retry_pdf = request.pdf_only;
  MO_TRY(save_paper_offline(*library_, paper_id, options, std::move(stop)));
  return Unit{};
}

OfflineResult<Unit> LibraryOfflineOps::save_project(int64_t, std::optional<bool>, int64_t,
                                                    std::stop_token) {
  return fail(not_built("saving a project"));
}

OfflineResult<Unit> LibraryOfflineOps::check_freshness(int64_t, std::stop_token) {
  return fail(not_built("checking a saved paper"));
}

OfflineResult<Unit> LibraryOfflineOps::queue_kept_projects() {
  return fail(not_built("keeping projects offline"));
}

}  // namespace mo::offline
