// The core's side of syncing a linked folder: one small task per request
// that checks the core can sync, runs one pass of the link through the sync
// engine and raises the engine's notices for the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "core/app/core.h"
#include "core/app/sync_engine.h"

namespace mo::app {

// "Sync paused" once per signed-out period, and only while a link exists.
void notify_sync_paused(Core& core);
// A completed pass ends the signed-out period and announces a link's papers
// awaiting confirmation when their count changed; a pass paused for the
// sign-in raises "Sync paused".
void notify_sync_outcome(Core& core, const SyncRunReport& report);

// One pass of the link when the core can sync (else none, with the paused
// notice when signed out). A pass that fails (the link is gone) gives none.
std::optional<SyncRunReport> sync_link_once(Core& core, int64_t link_id, bool confirmed,
                                            std::stop_token stop = {});
// Starts sync_link_once (unconfirmed) as a task of its own; returns at once.
void spawn_link_sync_task(Core& core, int64_t link_id);
// A task per link, in ascending link id order; nothing when the links
// cannot be listed.
void spawn_sync_for_all_links(Core& core);

}  // namespace mo::app
