// The stages a pass over a sync link runs, each behind a small interface so
// the pass does not depend on how a stage does its work: the import of the
// folder's PDFs, the project mirror and the project files sync, plus the
// reader of the link's summary that ends every pass. A stage that is not
// installed is skipped as if its option were off.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/app/core.h"
#include "core/engine/report.h"
#include "core/store/sync_links.h"

namespace mo::engine {

// Brings the link's PDFs in: scan, identify, import within the allowance,
// follow the imports. `confirmed` means the user agreed to use the allowance.
class ImportStage {
 public:
  virtual ~ImportStage() = default;
  virtual StageResult<UpReport> run_import_pass(app::Core& core, const store::SyncLink& link,
                                                bool confirmed, std::stop_token stop) = 0;
};

// Mirrors the project into the folder.
class MirrorStage {
 public:
  virtual ~MirrorStage() = default;
  virtual StageResult<sync::MirrorReport> mirror_project(app::Core& core,
                                                         const store::SyncLink& link,
                                                         std::stop_token stop) = 0;
};

// Syncs the project's "Files" area with the folder both ways.
class FilesStage {
 public:
  virtual ~FilesStage() = default;
  virtual StageResult<sync::FilesReport> sync_project_files(app::Core& core,
                                                            const store::SyncLink& link,
                                                            std::stop_token stop) = 0;
};

// Reads the link's summary from the store alone, as the pages read it.
class SummaryReader {
 public:
  virtual ~SummaryReader() = default;
  virtual Result<json::OrderedJson, sync::LinkError> load_link_summary(app::Core& core,
                                                                       int64_t link_id) = 0;
};

struct EngineStages {
  std::shared_ptr<ImportStage> import;
  std::shared_ptr<MirrorStage> mirror;
  std::shared_ptr<FilesStage> files;
  std::shared_ptr<SummaryReader> summary;
};

}  // namespace mo::engine
