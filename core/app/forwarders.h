// The four tasks that turn the core's internal channels (offline progress,
// link updates, the session-state and connectivity watches) into the events
// the page sees, with the overall state after every change that can move it
// and the notices for saves the user asked for.
#pragma once

#include "core/app/core.h"
#include "core/app/events.h"

namespace mo::app {

// Offline wins; then signed out is paused; then a running job or a syncing
// link is syncing; else up to date.
OverallState compute_overall_state(const Core& core);
// Sends the overall event with the state as it is now.
void send_overall_state(Core& core);

// What each forwarder does with one record or change.
void on_offline_progress(Core& core, const OfflineProgress& progress);
void on_link_update(Core& core, const LinkUpdate& update);
void on_session_change(Core& core, const session::SessionState& state);
void on_connectivity_change(Core& core, bool offline);

// Each subscribes now (the current watch value counts as seen) and starts
// its task on the core, which runs until stopped or the channel is gone.
TaskHandle forward_offline_progress(Core& core);
TaskHandle forward_link_updates(Core& core);
TaskHandle forward_session_changes(Core& core);
TaskHandle forward_connectivity_changes(Core& core);

}  // namespace mo::app
