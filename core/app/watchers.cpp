/*
 * Keeps a watch task for each wanted link whose folder can be watched, and turns folder changes
 * into sync runs. reconcile_folder_watchers prunes and then fills the core's map under its mutex;
 * each task it spawns loops in link_watch_task. The sync runs are tasks of their own, so a long
 * pass does not hold up the reading of signals.
 */
#include "core/app/watchers.h"

#include <fmt/format.h>

#include <set>

#include "core/app/sync_runs.h"
#include "core/store/sync_links.h"

namespace mo::app {

sync::WatchSettings link_watch_settings() {
  sync::WatchSettings s;
  s.ignored_top_names = {"Morsella"};
  s.quiet_period = Millis(2000);
  s.max_delay = Millis(30'000);
  s.poll_interval = Millis(500);
  return s;
}

void link_watch_task(Core& core, int64_t link_id, sync::WatchSignalReceiver& signals,
                     std::stop_token stop) {
  while (auto s = signals.recv(stop)) {
    if (s->kind != sync::WatchSignal::Kind::Changed) return;
    spawn_link_sync_task(core, link_id);
  }
}

void reconcile_folder_watchers(Core& core) {
  auto links = store::list_sync_links(*core.store);
  if (!links) return;
  std::lock_guard g(core.folder_watchers_mu);
  std::set<int64_t> wanted;
  for (const auto& link : *links)
    if (link.options.add_pdfs || link.options.files) wanted.insert(link.id);

  // Dropping an entry stops its task and its watcher.
  std::erase_if(core.folder_watchers, [&](auto& item) {
    auto& [id, entry] = item;
    // A finished task loses its entry even when its link is still wanted, which lets the loop
    // below start a fresh watcher in this same call.
    bool keep = wanted.contains(id) && !entry.task.finished();
    if (!keep) entry.task.request_stop();
    return !keep;
  });

  // Tested after the pruning, so stale entries go even when there is nothing to start new watchers
  // with.
  if (!core.folder_watcher) return;
  for (const auto& link : *links) {
    if (!wanted.contains(link.id) || core.folder_watchers.contains(link.id)) continue;
    auto started = core.folder_watcher->start_folder_watcher(link.folder, link_watch_settings());
    if (!started) continue;  // missing or not a folder: tried again next time
    // The task's closure shares ownership of the receiver, so the reference passed to
    // link_watch_task stays valid after this function returns.
    auto signals = std::make_shared<sync::WatchSignalReceiver>(std::move(started->signals));
    int64_t id = link.id;
    TaskHandle task = core.spawn(fmt::format("watch link {}", id),
                                 [&core, id, signals](std::stop_token stop) {
                                   link_watch_task(core, id, *signals, stop);
                                 });
    if (!task) return;  // shutting down: the watcher is dropped here
    core.folder_watchers.emplace(id, FolderWatchEntry{std::move(started->watcher), task});
  }
}

}  // namespace mo::app
