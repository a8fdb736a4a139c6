// The test-mock program's walk through the core without the window
// ("--core-tour"): a real save against its built-in mock service. The
// production program has no such walk.
#pragma once

#include <optional>
#include <string_view>

namespace mo::shell {

inline constexpr std::string_view kCoreTourSwitch = "--core-tour";

// The exit code of the walk when it was asked for, else nullopt.
std::optional<int> run_core_tour(int argc, char** argv);

}  // namespace mo::shell
