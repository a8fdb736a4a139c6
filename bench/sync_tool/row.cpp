// mo-sync-tool row PATH RECORD_JSON: the row the sync pages show for a PDF at
// PATH whose stored record is RECORD_JSON.
#include <cstdio>
#include <string>

#include "bench/sync_tool/sync_tool.h"
#include "core/sync/identify_row.h"

MO_SYNC_TOOL_COMMAND(row, "row", "PATH RECORD_JSON") {
  if (args.size() != 2) {
    std::fputs("usage: mo-sync-tool row PATH RECORD_JSON\n", stderr);
    return 2;
  }
  auto record = mo::sync::deserialize_pdf_record(args[1]);
  if (!record) {
    std::printf("error: %s\n", record.error().display().c_str());
    return 1;
  }
  std::printf("%s\n", mo::sync::serialize_identify_row(mo::sync::build_identify_row(args[0], *record)).c_str());
  return 0;
}
