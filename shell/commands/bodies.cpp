#include "shell/commands/bodies.h"

#include "shell/commands/offline_commands.h"
#include "shell/commands/state_commands.h"
#include "shell/commands/window_commands.h"

namespace mo::shell {

void register_command_bodies(CommandDispatcher& dispatcher) {
  register_state_commands(dispatcher);
  register_offline_commands(dispatcher);
  register_window_commands(dispatcher);
}

}  // namespace mo::shell
