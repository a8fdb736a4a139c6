// What the program does while its desktop window is not built yet: the
// test-mock program walks the core through a real save against its built-in
// mock service; the production program has no such walk.
#pragma once

#include <optional>

namespace mo::shell {

// The exit code of the walk, or nullopt when this program has none.
std::optional<int> run_core_tour(int argc, char** argv);

}  // namespace mo::shell
