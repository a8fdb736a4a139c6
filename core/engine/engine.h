// Installing the sync engine into a core: the stages this build carries
// and the maker that CoreConfig::sync_engine takes. Both programs (and the
// test helpers that open a real core) install it the same way.
#pragma once

#include "core/app/core.h"
#include "core/engine/stages.h"

namespace mo::engine {

// The stages and the summary reader built so far; a stage not built yet is
// left empty, and the pass then skips it.
EngineStages built_in_stages();

// For CoreConfig::sync_engine.
app::SyncEngineMaker link_sync_engine_maker(EngineStages stages = built_in_stages());

}  // namespace mo::engine
