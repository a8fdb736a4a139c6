// What the page's commands and the menus ask of the offline library: save a
// paper or a project, retry a paper, cancel or remove a paper, set the
// storage limit, keep a project offline. None downloads anything: they check
// their input, look at the store, queue jobs and wake the job runner;
// cancelling and removing also clean up at once.
//
// Every call blocks the calling task thread (never the GTK thread: the
// session is read through the page's cookie jar).
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "core/app/command_error.h"
#include "core/app/contexts.h"
#include "core/app/core.h"
#include "core/base/result.h"
#include "core/offline/errors.h"

namespace mo::offline {

// The reply of the three save requests. `id` is the paper or project asked
// for (not a job); `queued` tells whether this call added a job.
struct SaveReply {
  int64_t id = 0;
  bool queued = false;
  bool already_saved = false;
  bool operator==(const SaveReply&) const = default;
};

// {"id":…,"queued":…,"already_saved":…}
std::string serialize_save_reply(const SaveReply& reply);

using app::CommandResult;

CommandResult<SaveReply> request_save_paper(app::Core& core, int64_t paper_id);
CommandResult<SaveReply> request_save_project(app::Core& core, int64_t project_id, bool keep);
// Signed out works too: it only queues.
CommandResult<SaveReply> retry_paper_save(app::Core& core, int64_t paper_id);
// Queued saves of the paper are dropped; a running one is told to stop (it
// then removes what it wrote); an unfinished bundle is removed at once.
CommandResult<Unit> cancel_paper_save(app::Core& core, int64_t paper_id,
                                      std::stop_token stop = {});
// Removes the paper's bundle, index rows and record whatever its state.
CommandResult<Unit> remove_saved_paper(app::Core& core, int64_t paper_id,
                                       std::stop_token stop = {});
CommandResult<Unit> set_storage_cap(app::Core& core, uint64_t bytes);
CommandResult<Unit> set_keep_project(app::Core& core, int64_t project_id, bool keep);

// The store side of keeping a project: a placeholder row when the project
// has none, the flag, and (when kept) a save_project job.
OfflineResult<Unit> keep_project_offline(app::OfflineLibrary& library, int64_t project_id,
                                         bool keep);

}  // namespace mo::offline
