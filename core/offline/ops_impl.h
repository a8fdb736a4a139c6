// The offline library's operations as the core's job runner calls them,
// over one shared OfflineLibrary.
#pragma once

#include <memory>

#include "core/app/contexts.h"
#include "core/offline/ops.h"

namespace mo::offline {

class LibraryOfflineOps final : public OfflineOps {
 public:
  explicit LibraryOfflineOps(std::shared_ptr<app::OfflineLibrary> library)
      : library_(std::move(library)) {}

  OfflineResult<Unit> save_paper(int64_t paper_id, const PaperSaveRequest& request,
                                 std::stop_token stop) override;
  OfflineResult<Unit> save_project(int64_t project_id, std::optional<bool> keep, int64_t job_id,
                                   std::stop_token stop) override;
  OfflineResult<Unit> check_freshness(int64_t paper_id, std::stop_token stop) override;
  OfflineResult<Unit> queue_kept_projects() override;

  app::OfflineLibrary& library() { return *library_; }

 private:
  std::shared_ptr<app::OfflineLibrary> library_;
};

}  // namespace mo::offline

namespace mo::offline {

// The maker the core's configuration takes (CoreConfig::offline_ops).
inline std::shared_ptr<OfflineOps> make_library_offline_ops(
    const std::shared_ptr<app::OfflineLibrary>& library) {
  return std::make_shared<LibraryOfflineOps>(library);
}

}  // namespace mo::offline
