/*
 * Sets up the core's long-running work and decides when linked folders are synced.
 * start_background_tasks first puts stored jobs and folder watchers in order, then subscribes the
 * forwarders, then spawns the task loops. Both the sync gate and the periodic resync end in
 * spawn_sync_for_all_links; the gate acts on a change of state, the resync on elapsed time.
 */
#include "core/app/background.h"

#include "core/app/daily.h"
#include "core/app/deferred_work_task.h"
#include "core/app/forwarders.h"
#include "core/app/job_runner.h"
#include "core/app/jobs.h"
#include "core/app/readiness.h"
#include "core/app/sync_runs.h"
#include "core/app/watchers.h"

namespace mo::app {

void sync_gate_check(Core& core) {
  bool can = can_sync(core);
  // The exchange turns a level into an edge: can values of false, true, true start one round of
  // syncs, at the second check. The stored value begins as false, so a first check that can sync
  // counts as a change.
  bool was = core.last_can_sync.exchange(can);
  if (can && !was) {
    core.paused_notice_shown.store(false);
    core.job_wake.notify_one();
    spawn_sync_for_all_links(core);
  }
  if (!can && !is_signed_in(core)) notify_sync_paused(core);
}

void sync_gate_task(Core& core, std::stop_token stop) {
  while (!stop.stop_requested()) {
    sync_gate_check(core);
    core.sync_wake.wait_for(*core.clock, kSyncGatePeriod, stop);
  }
}

void periodic_resync_task(Core& core, std::stop_token stop) {
  const Millis interval = core.sync->settings.resync_interval;
  while (core.clock->sleep_for(interval, stop)) {
    reconcile_folder_watchers(core);
    spawn_sync_for_all_links(core);
  }
}

void start_background_tasks(Core& core) {
  int64_t now = core.offline->clock->unix_now();
  // Must come before the job runner is spawned, or a job it had just started could be queued
  // again.
  static_cast<void>(requeue_running_jobs(*core.store, now));
  if (core.offline_ops) static_cast<void>(core.offline_ops->queue_kept_projects());
  reconcile_folder_watchers(core);

  // The forwarders subscribe here, before anything below can send.
  core.keep_background_task(forward_offline_progress(core));
  core.keep_background_task(forward_link_updates(core));
  core.keep_background_task(forward_session_changes(core));
  core.keep_background_task(forward_connectivity_changes(core));
  auto task = [&core](void (*body)(Core&, std::stop_token)) {
    // The body pointer is copied because the outer lambda's parameter is gone by the time the task
    // runs; the core is borrowed, which holds because shutdown() joins the tasks.
    return [&core, body](std::stop_token stop) { body(core, stop); };
  };
  core.keep_background_task(core.spawn("job runner", task(job_runner_task)));
  core.keep_background_task(core.spawn("daily refresh", task(daily_refresh_task)));
  core.keep_background_task(core.spawn("sync gate", task(sync_gate_task)));
  core.keep_background_task(core.spawn("periodic resync", task(periodic_resync_task)));
  core.keep_background_task(core.spawn("deferred work", task(deferred_work_task)));
}

}  // namespace mo::app
