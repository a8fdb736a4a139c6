/*
 * Carries changes from the core's channels to the page. Each forwarding function subscribes, then
 * spawns a task that hands every received record or value to its handler. The handlers send the
 * matching event and, except for offline progress, the overall state after it. They share two sets
 * on the core: syncing_links feeds the overall state, and wanted_now decides which finished or
 * failed saves raise a notice.
 */
#include "core/app/forwarders.h"

#include "core/app/readiness.h"
#include "core/store/papers.h"

namespace mo::app {

namespace {

// Receives records in order until stopped or closed; a stretch missed by
// falling behind is skipped.
template <class T, class Fn>
void drain(typename Broadcast<T>::Receiver& rx, std::stop_token stop, Fn&& handle) {
  while (!stop.stop_requested()) {
    auto r = rx.recv(stop);
    if (r) {
      handle(*r);
      continue;
    }
    if (r.error().kind == RecvError::Kind::Lagged) continue;
    return;
  }
}

}  // namespace

OverallState compute_overall_state(const Core& core) {
  // The order of these tests is the priority: a job still running while offline reports Offline,
  // not Syncing.
  if (is_offline(core)) return OverallState::Offline;
  if (!is_signed_in(core)) return OverallState::Paused;
  if (core.job_running.load() || !core.syncing_links.empty()) return OverallState::Syncing;
  return OverallState::UpToDate;
}

// Computes from the core, not from the caller's record, so whatever the change touches must be
// updated first.
void send_overall_state(Core& core) {
  core.events.send(AppEvent::overall(compute_overall_state(core)));
}

void on_offline_progress(Core& core, const OfflineProgress& p) {
  core.events.send(AppEvent::offline(p));
  // Progress without a paper, such as a project's, has reached the page by now and can raise no
  // notice.
  if (!p.paper_id) return;
  int64_t paper = *p.paper_id;
  switch (p.stage) {
    case OfflineStage::Done: {
      // The erase both tests and clears the mark, so one request gives at most one notice and
      // unrequested saves stay silent.
      if (!core.wanted_now.erase(paper)) return;
      std::optional<std::string> title;
      // The outer test is for a failed read, the inner one for a missing row. Either leaves the
      // title empty and the notice still goes out.
      if (auto row = store::get_paper(*core.store, paper); row && *row) title = (*row)->title;
      core.notifier->notify(saved_paper_notice(title));
      return;
    }
    case OfflineStage::Failed:
      if (core.wanted_now.erase(paper)) core.notifier->notify(save_failed_notice(p.message));
      return;
    case OfflineStage::Removed:
      // The saved copy is gone: a save of this paper queued later by
      // something else (a kept project, the daily check) is not the user's
      // request and must not raise its notice.
      core.wanted_now.erase(paper);
      return;
    // Intermediate stages keep the mark, which the closing stage needs.
    default: return;
  }
}

void on_link_update(Core& core, const LinkUpdate& update) {
  // The set changes before the overall state is sent. With links 3 and 5 syncing, the end of 3
  // leaves {5} and still reports Syncing; the end of 5 empties it.
  if (update.status.is_syncing()) {
    core.syncing_links.insert(update.link_id);
  } else {
    core.syncing_links.erase(update.link_id);
  }
  core.events.send(AppEvent::sync(update));
  send_overall_state(core);
}

void on_session_change(Core& core, const session::SessionState& state) {
  core.events.send(AppEvent::session(state));
  send_overall_state(core);
}

void on_connectivity_change(Core& core, bool offline) {
  core.events.send(AppEvent::connectivity(connectivity_from_flag(offline)));
  send_overall_state(core);
  // Wakes the sync waiter on a change in either direction, not only on coming back online.
  core.sync_wake.notify_one();
}

TaskHandle forward_offline_progress(Core& core) {
  // Subscribing before the spawn keeps records sent while the task is starting. The task holds the
  // core by reference, so the core must outlive it.
  auto rx = std::make_shared<Broadcast<OfflineProgress>::Receiver>(core.offline->progress->subscribe());
  return core.spawn("forward offline progress", [&core, rx](std::stop_token stop) {
    drain<OfflineProgress>(*rx, stop, [&](const OfflineProgress& p) { on_offline_progress(core, p); });
  });
}

TaskHandle forward_link_updates(Core& core) {
  auto rx = std::make_shared<Broadcast<LinkUpdate>::Receiver>(core.sync->link_updates->subscribe());
  return core.spawn("forward link updates", [&core, rx](std::stop_token stop) {
    drain<LinkUpdate>(*rx, stop, [&](const LinkUpdate& u) { on_link_update(core, u); });
  });
}

TaskHandle forward_session_changes(Core& core) {
  auto rx = core.session->subscribe();
  // The lambda is mutable because waiting and reading update its own copy of the receiver.
  return core.spawn("forward session changes", [&core, rx](std::stop_token stop) mutable {
    while (rx.changed(stop)) on_session_change(core, rx.borrow_and_update());
  });
}

TaskHandle forward_connectivity_changes(Core& core) {
  auto rx = core.connectivity.subscribe();
  return core.spawn("forward connectivity changes", [&core, rx](std::stop_token stop) mutable {
    while (rx.changed(stop)) on_connectivity_change(core, rx.borrow_and_update());
  });
}

}  // namespace mo::app
