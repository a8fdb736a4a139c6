// The shell's side of the core's events: the task that starts the core's
// background work and forwards every event to the program's own pages as
// "mo://event" (never to the site), keeps the tray's status line on the
// overall state and refreshes the menu items when links or the session
// change; and the two small tasks the menus start (saving the page's paper
// or project, syncing every link now).
#pragma once

#include <memory>
#include <string_view>

#include "core/app/environment.h"
#include "core/app/events.h"
#include "core/app/notice.h"
#include "core/offline/save_requests.h"
#include "shell/app/app_handle.h"

namespace mo::app {
class Core;
}

namespace mo::shell {

inline constexpr std::string_view kPageEventName = "mo://event";

// The tray's status line for an overall state ("Syncing…" with the single
// ellipsis character).
std::string_view overall_status_text(app::OverallState state);

// Starts the core's background tasks once, then the forwarding task.
void start_core_task(AppHandle& app, std::shared_ptr<app::Core> core);
// The forwarding task alone: subscribes now and forwards until the channel
// closes or the shell stops.
void start_event_forwarding(AppHandle& app, std::shared_ptr<app::Core> core);

// The notice that tells how a save asked for from the menu went.
app::Notice menu_save_notice(app::ItemKind kind,
                             const app::CommandResult<offline::SaveReply>& outcome);
// Saves the paper or project of the page shown and tells the outcome in a
// notice (a shell task; returns at once).
void spawn_menu_save(AppHandle& app, std::shared_ptr<app::Core> core, app::SitePage item);
// Asks for a sync of every link (a shell task; the outcome is dropped).
void spawn_sync_now(AppHandle& app, std::shared_ptr<app::Core> core);

}  // namespace mo::shell
