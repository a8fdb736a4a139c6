// The folder watchers of the linked folders: one watcher and one small task
// per link that brings PDFs in or syncs the project's files, turning every
// change in the folder into a sync run of its link.
#pragma once

#include <cstdint>
#include <stop_token>

#include "core/app/core.h"
#include "core/sync/watcher.h"

namespace mo::app {

// Every folder is watched alike: the mirror's own "Morsella" folder is
// skipped; 2 s of quiet, 30 s at most, 0.5 s polls.
sync::WatchSettings link_watch_settings();

// Brings the watcher set in line with the links in the store: links no
// longer wanted, or whose watch task ended, lose their entry; wanted links
// without one get a watcher (a folder that cannot be watched is tried again
// at the next call). Nothing changes when the links cannot be listed.
void reconcile_folder_watchers(Core& core);

// A link's watch task: each change starts a sync run of the link; the
// watcher's end (folder gone, failure, channel closed) ends the task.
void link_watch_task(Core& core, int64_t link_id, sync::WatchSignalReceiver& signals,
                     std::stop_token stop);

}  // namespace mo::app
