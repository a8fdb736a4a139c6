/*
 * Answers two questions about the program's present state from what the core already holds, as
 * plain JSON strings.
 */
#include "shell/commands/state_commands.h"

#include "core/app/core.h"
#include "core/app/events.h"
#include "core/app/forwarders.h"

namespace mo::shell {

void register_state_commands(CommandDispatcher& dispatcher) {
  // Reads what the core holds; no probe is made.
  dispatcher.register_body("connectivity_state", [](const CommandInput& in) -> CommandResult {
    // The stored flag is true when offline, so it goes through connectivity_from_flag and is not
    // read as "connected".
    bool offline = in.core->connectivity.get();
    return json::OrderedJson(std::string(
        app::serialize_connectivity(app::connectivity_from_flag(offline))));
  });
  // Computed anew at each request; nothing is kept here between calls.
  dispatcher.register_body("overall_state", [](const CommandInput& in) -> CommandResult {
    return json::OrderedJson(
        std::string(app::serialize_overall_state(app::compute_overall_state(*in.core))));
  });
}

}  // namespace mo::shell
