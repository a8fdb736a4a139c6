// mo-sync-tool: the folder scanning, PDF reading and identification steps run
// from the command line, for benchmarks and for checking behaviour by hand.
// Each subcommand lives in its own file and registers itself here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mo::tool {

// A subcommand gets the arguments after its own name and returns the exit code.
using Command = int (*)(std::span<char* const> args);

struct Registration {
  Registration(std::string_view name, std::string_view usage, Command run);
};

// A file named on the command line, read whole; prints the error and gives
// nullopt when it cannot be read.
std::optional<std::string> read_input_file(const char* path);

}  // namespace mo::tool

// Registers a subcommand: MO_SYNC_TOOL_COMMAND(scan, "scan", "FOLDER [--summary]") { ... }
#define MO_SYNC_TOOL_COMMAND(ident, name, usage)                                      \
  static int mo_tool_cmd_##ident(std::span<char* const> args);                         \
  static const ::mo::tool::Registration mo_tool_reg_##ident{name, usage, &mo_tool_cmd_##ident}; \
  static int mo_tool_cmd_##ident(std::span<char* const> args)
