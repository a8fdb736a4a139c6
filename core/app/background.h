// The core's background task set, started once per run after the core is
// opened: the four forwarders, the job runner, the daily freshness check,
// the sync gate, the periodic resync and the search index's rebuild.
#pragma once

#include <stop_token>

#include "core/app/core.h"

namespace mo::app {

inline constexpr Millis kSyncGatePeriod{30'000};

// Puts jobs left running back to queued, queues the kept projects, starts
// the folder watchers and spawns the nine tasks, each kept in the core so
// shutdown() stops and joins them.
void start_background_tasks(Core& core);

// One check of the sync gate: when the core has just become able to sync, the
// job runner is woken and every link is synced; when it cannot because the
// user is signed out, "Sync paused" (once per signed-out period).
void sync_gate_check(Core& core);
// The gate's task body: a check on every sync_wake or 30 s after the last.
void sync_gate_task(Core& core, std::stop_token stop);
// Every resync interval (first one interval after start): the watchers are
// reconciled and every link synced.
void periodic_resync_task(Core& core, std::stop_token stop);

}  // namespace mo::app
