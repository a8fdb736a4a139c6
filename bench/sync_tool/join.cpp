// mo-sync-tool join ROOT REL: the path a relative path joins to under a root,
// or why it is refused (exit 1).
#include <cstdio>
#include <string>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/names.h"

MO_SYNC_TOOL_COMMAND(join, "join", "ROOT REL") {
  if (args.size() != 2) {
    std::fputs("usage: mo-sync-tool join ROOT REL\n", stderr);
    return 2;
  }
  auto joined = mo::sync::join_under_root(args[0], args[1]);
  if (!joined) {
    std::printf("%s\n", joined.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", joined->c_str());
  return 0;
}
