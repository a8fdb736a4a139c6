// mo-sync-tool options STORED_TEXT: how a link's stored options text reads,
// written back in the stored form.
#include <cstdio>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/link_options.h"

MO_SYNC_TOOL_COMMAND(options, "options", "STORED_TEXT") {
  if (args.size() != 1) {
    std::fputs("usage: mo-sync-tool options STORED_TEXT\n", stderr);
    return 2;
  }
  using namespace mo::sync;
  std::printf("%s\n", serialize_link_options(deserialize_link_options(args[0])).c_str());
  return 0;
}
