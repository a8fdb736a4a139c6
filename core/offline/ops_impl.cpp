#include "core/offline/ops_impl.h"

#include "core/offline/freshness.h"
#include "core/offline/project_save.h"
#include "core/offline/save.h"

namespace mo::offline {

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

OfflineResult<Unit> LibraryOfflineOps::save_project(int64_t project_id, std::optional<bool> keep,
                                                    int64_t job_id, std::stop_token stop) {
  return save_project_offline(*library_, project_id, keep,
                              job_id > 0 ? std::optional<int64_t>(job_id) : std::nullopt,
                              std::move(stop));
}

OfflineResult<Unit> LibraryOfflineOps::check_freshness(int64_t paper_id, std::stop_token stop) {
  MO_TRY(check_paper_freshness(*library_, paper_id, std::move(stop)));
  return Unit{};
}

OfflineResult<Unit> LibraryOfflineOps::queue_kept_projects() {
  MO_TRY(offline::queue_kept_projects(*library_));
  return Unit{};
}

}  // namespace mo::offline
