// The project mirror: the project saved for offline reading, then its
// saved papers, its notes and its BibTeX written into "Morsella" inside the
// linked folder, what left the project moved into "Removed", and the short
// summary the link shows of the last mirror.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/app/core.h"
#include "core/engine/report.h"
#include "core/engine/stages.h"
#include "core/store/sync_links.h"
#include "core/sync/mirror_report.h"

namespace mo::engine {

// One mirror of the link's project into its folder. Signed out when the
// service no longer takes the sign-in; a failure text for anything that
// stops the whole mirror (what was written so far stays, and the next pass
// finds it right). A paper whose save fails is reported and passed over.
StageResult<sync::MirrorReport> mirror_project(app::Core& core, const store::SyncLink& link,
                                               std::stop_token stop = {});

// {"papers":N,"synced_at":T} under `key`; a store failure is dropped.
void save_mirror_summary(store::LibraryStore& store, std::string_view key, uint64_t papers,
                         int64_t synced_at);

// The mirror stage of a pass.
class ProjectMirrorStage final : public MirrorStage {
 public:
  StageResult<sync::MirrorReport> mirror_project(app::Core& core, const store::SyncLink& link,
                                                 std::stop_token stop) override;
};

}  // namespace mo::engine
