/*
 * Swaps underscores for hyphens in a copy; other bytes stay unchanged.
 */
#include "shell/commands/command_list.h"

namespace mo::shell {

std::string kebab_case(std::string_view command_name) {
  std::string out(command_name);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace mo::shell
