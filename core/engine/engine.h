// Installing the sync engine into a core: the stages this build carries
// and the maker that CoreConfig::sync_engine takes. Both programs (and the
// test helpers that open a real core) install it the same way.
#pragma once

#include <memory>

#include "core/app/core.h"
#include "core/engine/stages.h"
#include "core/sync/identification.h"

namespace mo::engine {

// The stages built so far, the import pass reading PDFs through
// `identifier` (none: no import stage).
EngineStages built_in_stages(std::shared_ptr<sync::PdfIdentifier> identifier);
// The same with the program's own PDF identifier.
EngineStages built_in_stages();

// For CoreConfig::sync_engine.
app::SyncEngineMaker link_sync_engine_maker(EngineStages stages = built_in_stages());

}  // namespace mo::engine
