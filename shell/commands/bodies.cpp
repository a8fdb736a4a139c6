/*
 * Passes one dispatcher through five modules' registration functions in turn. A name registered
 * twice keeps the later body, so order matters only if modules share a name.
 */
#include "shell/commands/bodies.h"

#include "shell/commands/offline_commands.h"
#include "shell/commands/project_commands.h"
#include "shell/commands/state_commands.h"
#include "shell/commands/sync_commands.h"
#include "shell/commands/window_commands.h"

namespace mo::shell {

void register_command_bodies(CommandDispatcher& dispatcher) {
  register_state_commands(dispatcher);
  register_offline_commands(dispatcher);
  register_window_commands(dispatcher);
  register_project_commands(dispatcher);
  register_sync_commands(dispatcher);
}

}  // namespace mo::shell
