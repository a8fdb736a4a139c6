// The core's operations on sync links, as the page commands and the shell's
// menus call them: link a folder to a project, list, change options,
// remove, read a link's status and folder, and ask for a sync now. Each
// checks its ids first, reports errors as the command error a page sees, and
// keeps the folder watchers and the link's passes in step with what changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "core/app/command_error.h"
#include "core/app/core.h"
#include "core/base/json.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/store/store.h"
#include "core/store/sync_links.h"
#include "core/sync/link_error.h"
#include "core/sync/link_options.h"
#include "core/sync/link_status.h"

namespace mo::engine {

using app::CommandResult;

// A link as the pages read it: id, project_id, folder, options, created_at.
json::OrderedJson sync_link_json(const store::SyncLink& link);

// The per-link records removing a link deletes, in this order. The project
// files' unavailability record stays: link ids are never reused.
inline constexpr std::string_view kRemovedRecordKinds[] = {
    "status", "allowance", "pending", "skipped", "mirror", "files", "files_known",
    // What a link may still hold from before "files_known" took their place.
    "files_found", "files_ids", "files_placed", "files_seen"};

// The checks and the insertion of a new link, in order: the folder can be
// read, is a directory, has a canonical path (valid UTF-8), is neither the
// data folder nor around or inside it, and is not, does not contain and is not
// inside a linked folder (paths compared component by component). One
// creation runs at a time, so two overlapping folders cannot both pass.
Result<store::SyncLink, sync::LinkError> create_link_blocking(
    store::LibraryStore& store, Clock& clock, const std::filesystem::path& data_dir,
    const std::filesystem::path& folder, int64_t project_id, const sync::LinkOptions& options);
Result<std::vector<store::SyncLink>, sync::LinkError> sync_list_links_blocking(
    store::LibraryStore& store);
// The options JSON and updated_at; created_at stays.
Result<store::SyncLink, sync::LinkError> sync_set_options_blocking(store::LibraryStore& store,
                                                                   Clock& clock, int64_t link_id,
                                                                   const sync::LinkOptions& options);
// The row (its entries go with it), then the link's records; the run entry
// is dropped (a pass still running keeps its own reference).
Result<Unit, sync::LinkError> sync_remove_link_blocking(app::Core& core, int64_t link_id);

// A new link; its folder gets a watcher and its first pass starts at once.
CommandResult<store::SyncLink> create_link(app::Core& core, int64_t project_id,
                                           std::string_view folder,
                                           const sync::LinkOptions& options);
// Every link, ascending id.
CommandResult<std::vector<store::SyncLink>> list_links(app::Core& core);
// The changed link; the watchers follow and a pass starts.
CommandResult<store::SyncLink> set_link_options(app::Core& core, int64_t link_id,
                                                const sync::LinkOptions& options);
// Removes the link and stops its watcher.
CommandResult<Unit> remove_link(app::Core& core, int64_t link_id);
// The link's stored status (idle when none can be read).
CommandResult<sync::LinkStatus> link_status(app::Core& core, int64_t link_id);
// The linked folder as stored; whether it still exists is not looked at.
CommandResult<std::string> link_folder(app::Core& core, int64_t link_id);
// Wakes the sync gate once and starts a pass of the link, or of every link
// when no id is given; the ids whose pass was started, in id order. A link
// whose pass runs gets one more after it.
CommandResult<std::vector<int64_t>> request_sync(app::Core& core,
                                                 std::optional<int64_t> link_id = std::nullopt);

// The confirmed pass the user asked for: the pass's report as the page sees
// it, or "offline" when the core cannot sync now.
CommandResult<json::OrderedJson> sync_confirm(app::Core& core, int64_t link_id,
                                              std::stop_token stop = {});

}  // namespace mo::engine
