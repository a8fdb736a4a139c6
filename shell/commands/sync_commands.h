// The sync pages' commands on links: list, create, change and remove links,
// their status and summary, passes now or confirmed, the three per-PDF
// corrections, opening a linked folder, and the preview of a folder before
// it is linked. Each is a thin wrapper over the sync engine: it runs the
// engine's operation, starts what the change needs (watchers, a pass, the
// menu refresh) without waiting, and writes the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/engine/folder_preview.h"
#include "core/sync/identify_row.h"
#include "core/sync/link_error.h"
#include "shell/commands/dispatch.h"

namespace mo::shell {

inline constexpr std::string_view kSyncPausedMessage =
    "Sync is paused: sign in and check your internet connection.";

// The engine operations the commands reach through this table: the link's
// summary, the per-PDF corrections and the account's plan name. An empty
// entry answers "That is not available in this version of Morsella." (the
// plan name: none).
struct SyncCommandOps {
  using PdfRowResult = Result<sync::IdentifyRow, sync::LinkError>;
  std::function<Result<json::OrderedJson, sync::LinkError>(app::Core&, int64_t link_id)> summary;
  std::function<PdfRowResult(app::Core&, int64_t link_id, const std::string& path,
                             const std::string& typed)>
      set_identifier;
  std::function<PdfRowResult(app::Core&, int64_t link_id, const std::string& path)> ignore_pdf;
  std::function<PdfRowResult(app::Core&, int64_t link_id, const std::string& path)> retry_pdf;
  engine::AccountPlanFetch account_plan;
};

// What this build's engine provides.
SyncCommandOps built_in_sync_command_ops();

void register_sync_commands(CommandDispatcher& dispatcher,
                            SyncCommandOps ops = built_in_sync_command_ops());

}  // namespace mo::shell
