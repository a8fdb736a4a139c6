/*
 * Assembles the sync stages into one EngineStages value and wraps it in a callable that builds a
 * LinkSyncEngine for whichever core it is handed.
 */
#include "core/engine/engine.h"

#include "core/engine/files_transfer.h"
#include "core/engine/import_pass.h"
#include "core/engine/import_requests.h"
#include "core/engine/link_summary.h"
#include "core/engine/mirror.h"
#include "core/engine/pass.h"

namespace mo::engine {

EngineStages built_in_stages(std::shared_ptr<sync::PdfIdentifier> identifier) {
  EngineStages stages;
  // Without an identifier, stages.import keeps its default value; the mirror, files and summary
  // stages below are set either way.
  if (identifier) stages.import = std::make_shared<ImportPass>(std::move(identifier),
                                                 std::make_shared<ServiceImportRequests>());
  stages.mirror = std::make_shared<ProjectMirrorStage>();
  stages.files = std::make_shared<ProjectFilesStage>();
  stages.summary = std::make_shared<StoreSummaryReader>();
  return stages;
}

EngineStages built_in_stages() {
  return built_in_stages(std::make_shared<sync::ProgramPdfIdentifier>());
}

app::SyncEngineMaker link_sync_engine_maker(EngineStages stages) {
  // The lambda is not mutable, so its captured stages are const: a call hands them on without
  // using them up, and the maker can be called again for another core.
  return [stages = std::move(stages)](app::Core& core) -> std::shared_ptr<app::SyncEngine> {
    return std::make_shared<LinkSyncEngine>(core, stages);
  };
}

}  // namespace mo::engine
