// The production program talks to the real service only.
#include "shell/tour.h"

namespace mo::shell {

std::optional<int> run_core_tour(int, char**) { return std::nullopt; }

}  // namespace mo::shell
