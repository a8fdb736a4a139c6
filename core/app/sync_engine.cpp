/*
 * Renders the outcome of a run as short text, adding the reason for a pause.
 */
#include "core/app/sync_engine.h"

#include <fmt/format.h>

namespace mo::app {

std::string RunOutcome::debug() const {
  switch (kind) {
    case Kind::Completed: return "Completed";
    case Kind::AlreadyRunning: return "AlreadyRunning";
    // Doubled braces print as single ones.
    case Kind::Paused: return fmt::format("Paused {{ reason: {} }}", sync::pause_reason_debug(reason));
  }
  return "Completed";
}

}  // namespace mo::app
