// The two state commands every page asks on load, before the first event:
// connectivity_state and overall_state.
#pragma once

#include "shell/commands/dispatch.h"

namespace mo::shell {

void register_state_commands(CommandDispatcher& dispatcher);

}  // namespace mo::shell
