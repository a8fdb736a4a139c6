// mo-sync-tool unique NAME [TAKEN...]: the name a folder holding TAKEN gives NAME.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/names.h"

MO_SYNC_TOOL_COMMAND(unique, "unique", "NAME [TAKEN...]") {
  if (args.empty()) {
    std::fputs("usage: mo-sync-tool unique NAME [TAKEN...]\n", stderr);
    return 2;
  }
  auto taken = mo::sync::name_key_set(std::vector<std::string>(args.begin() + 1, args.end()));
  std::printf("%s\n", mo::sync::unique_file_name(taken, args[0]).c_str());
  return 0;
}
