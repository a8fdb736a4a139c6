// The one task that works through the job queue: whenever the core can sync
// it runs a pass over the queued jobs, one at a time, through the offline
// library's operations, settles each job by its outcome and otherwise sleeps
// until woken or a minute has passed.
#pragma once

#include <stop_token>

#include "core/app/core.h"
#include "core/store/store.h"

namespace mo::app {

// The runner's idle wait when nobody wakes it.
inline constexpr Millis kJobRunnerIdle{60'000};

// One pass: each queued job is run at most once (a job queued again after a
// failure waits for the next pass). True when the pass stopped because the
// session was signed out; a store error ends the pass with that error.
store::StoreResult<bool> run_job_pass(Core& core, std::stop_token stop = {});

// Checks that the core can sync and, if so, runs one pass with the overall
// state shown as syncing meanwhile. Without the offline library's
// operations nothing runs.
void job_runner_step(Core& core, std::stop_token stop = {});

// The task body: a step, then the idle wait, until stopped.
void job_runner_task(Core& core, std::stop_token stop);

}  // namespace mo::app
