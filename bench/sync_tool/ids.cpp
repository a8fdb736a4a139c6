// mo-sync-tool ids [--whole] [TEXT]: the identifiers found in one text (the
// argument, or standard input), one "value kind strength" line each.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/ids.h"

MO_SYNC_TOOL_COMMAND(ids, "ids", "[--whole] [TEXT]") {
  bool whole = false;
  std::optional<std::string> text;
  for (char* arg : args) {
    std::string_view a(arg);
    if (a == "--whole" && !whole) {
      whole = true;
    } else if (!text) {
      text = std::string(a);
    } else {
      std::fputs("usage: mo-sync-tool ids [--whole] [TEXT]\n", stderr);
      return 2;
    }
  }
  if (!text) text.emplace(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  for (const mo::sync::IdCandidate& c : mo::sync::scan_ids_in_text(*text, whole)) {
    std::cout << c.value << ' ' << mo::sync::id_kind_text(c.kind) << ' '
              << static_cast<unsigned>(c.strength) << '\n';
  }
  return 0;
}
