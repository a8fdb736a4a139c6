/*
 * Runs passes of folder links and turns their outcomes into desktop notices. A spawned task calls
 * sync_link_once, which checks readiness, runs the engine's pass and hands the report to
 * notify_sync_outcome. A flag and a map of counts per link, both kept in the core, stop the
 * notices from repeating.
 */
#include "core/app/sync_runs.h"

#include <fmt/format.h>

#include "core/app/readiness.h"
#include "core/store/sync_links.h"

namespace mo::app {

void notify_sync_paused(Core& core) {
  auto links = store::list_sync_link_rows(*core.store);
  if (!links || links->empty()) return;
  // exchange sets the flag and reads its old value in one step, so only one of several tasks
  // pausing together goes on to notify. The link check comes first, so the flag stays unset while
  // no link exists.
  if (core.paused_notice_shown.exchange(true)) return;
  core.notifier->notify(notice_new(kSyncPausedTitle, kSyncPausedBody));
}

void notify_sync_outcome(Core& core, const SyncRunReport& report) {
  switch (report.outcome.kind) {
    case RunOutcome::Kind::AlreadyRunning: return;
    case RunOutcome::Kind::Paused:
      if (report.outcome.reason == sync::PauseReason::SignedOut) notify_sync_paused(core);
      return;
    case RunOutcome::Kind::Completed: break;
  }
  core.paused_notice_shown.store(false);
  std::optional<uint64_t> announce;
  {
    std::lock_guard g(core.confirm_counts_mu);
    if (report.awaiting_confirmation) {
      uint64_t n = *report.awaiting_confirmation;
      auto [it, inserted] = core.confirm_counts.try_emplace(report.link_id, n);
      // Counts of 3, 3 and 5 in successive passes announce the first and the third. A pass with
      // nothing waiting erases the entry, so a later 3 is announced again.
      if (inserted || it->second != n) announce = n;
      it->second = n;
    } else {
      core.confirm_counts.erase(report.link_id);
    }
  }
  // Shown with no lock held: the notifier is the shell's.
  if (announce) core.notifier->notify(sync_confirm_notice(*announce));
}

std::optional<SyncRunReport> sync_link_once(Core& core, int64_t link_id, bool confirmed,
                                            std::stop_token stop) {
  if (!can_sync(core)) {
    // can_sync is also false when offline; this second test keeps an offline but signed-in core
    // silent.
    if (!is_signed_in(core)) notify_sync_paused(core);
    return std::nullopt;
  }
  if (!core.sync_engine) return std::nullopt;
  auto report = core.sync_engine->run_link_pass(link_id, confirmed, stop);
  if (!report) return std::nullopt;
  notify_sync_outcome(core, *report);
  return std::move(*report);
}

void spawn_link_sync_task(Core& core, int64_t link_id) {
  core.spawn(fmt::format("sync link {}", link_id), [&core, link_id](std::stop_token stop) {
    static_cast<void>(sync_link_once(core, link_id, false, stop));
  });
}

void spawn_sync_for_all_links(Core& core) {
  auto links = store::list_sync_link_rows(*core.store);
  if (!links) return;
  for (const auto& link : *links) spawn_link_sync_task(core, link.id);
}

}  // namespace mo::app
