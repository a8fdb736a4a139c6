// mo-sync-tool sanitize TEXT: the safe file-name component made from a text.
#include <cstdio>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/names.h"

MO_SYNC_TOOL_COMMAND(sanitize, "sanitize", "TEXT") {
  if (args.size() != 1) {
    std::fputs("usage: mo-sync-tool sanitize TEXT\n", stderr);
    return 2;
  }
  std::printf("%s\n", mo::sync::sanitize_file_name(args[0]).c_str());
  return 0;
}
