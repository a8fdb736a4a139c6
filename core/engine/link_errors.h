// How a link error reaches a page: the command error record with the code
// and the sentence the user sees; the system's and the store's own texts are
// logged, never shown.
#pragma once

#include "core/app/command_error.h"
#include "core/sync/link_error.h"

namespace mo::engine {

// For the link operations.
app::CommandError link_command_error(const sync::LinkError& e);
// For the per-PDF actions, which add the identifier and PDF refusals.
app::CommandError pdf_command_error(const sync::LinkError& e);

}  // namespace mo::engine
