// The production program's built-in environment: the live service. Any mock
// site address handed in is ignored, so "--smoke" can never redirect it.
#include "core/app/environment.h"

namespace mo::app {

Environment built_in_environment(std::optional<std::string_view>) {
  return production_environment();
}

}  // namespace mo::app
