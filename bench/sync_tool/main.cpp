// Entry point of mo-sync-tool: finds the subcommand by name and runs it.
#include <cstdio>
#include <map>
#include <string>

#include "bench/sync_tool/sync_tool.h"

namespace mo::tool {
namespace {

struct Entry {
  std::string usage;
  Command run;
};

// Built on first call, so a Registration made during static initialisation finds the map ready
// whatever the order of the source files. std::less<> lets main look up a string_view without
// making a string.
std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> commands;
  return commands;
}

int usage() {
  std::fputs("usage: mo-sync-tool COMMAND [ARGS...]\n", stderr);
  for (const auto& [name, entry] : registry()) {
    std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
  }
  return 2;
}

}  // namespace

// With emplace, a second command of the same name is ignored and the first stays.
Registration::Registration(std::string_view name, std::string_view usage, Command run) {
  registry().emplace(std::string(name), Entry{std::string(usage), run});
}

}  // namespace mo::tool

int main(int argc, char** argv) {
  if (argc < 2) return mo::tool::usage();
  auto& commands = mo::tool::registry();
  auto it = commands.find(std::string_view(argv[1]));
  if (it == commands.end()) return mo::tool::usage();
  // Drops the program and command names: "mo-sync-tool join a b" has argc 4 and passes on two
  // arguments.
  return it->second.run(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2)));
}
