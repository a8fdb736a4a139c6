// mo-sync-tool record TEXT: reads a stored PDF record and writes it again, to
// check by hand what the strict reader accepts and how the writer puts it.
#include <cstdio>
#include <string>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/pdf_record.h"

MO_SYNC_TOOL_COMMAND(record, "record", "TEXT") {
  if (args.size() != 1) {
    std::fputs("usage: mo-sync-tool record TEXT\n", stderr);
    return 2;
  }
  auto record = mo::sync::deserialize_pdf_record(args[0]);
  if (!record) {
    std::printf("error: %s\n", record.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", mo::sync::serialize_pdf_record(*record).c_str());
  return 0;
}
