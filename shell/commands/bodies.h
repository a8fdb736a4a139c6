// Every command body the program has, registered in one place.
#pragma once

#include "shell/commands/dispatch.h"

namespace mo::shell {

// Installs each module's bodies on the dispatcher (one line per module).
void register_command_bodies(CommandDispatcher& dispatcher);

}  // namespace mo::shell
