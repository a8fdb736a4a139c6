// mo-sync-tool identify PDF...: identifies each file as the sync does and
// prints one line of JSON per file, in the order given.
#include <cstdio>
#include <string>

#include "bench/sync_tool/sync_tool.h"
#include "core/base/json.h"
#include "core/sync/identify.h"

namespace {

using mo::json::OrderedJson;
using mo::sync::IdOutcome;

// Builds the "outcome" value of a line: an object with one key for three of the kinds, but the
// bare string "unidentified" for the fourth, so a reader of the output must accept both shapes.
OrderedJson outcome_json(const IdOutcome& o) {
  OrderedJson out = OrderedJson::object();
  switch (o.kind) {
    case IdOutcome::Kind::Matched:
      // Matched must come with at least one id, as front() of an empty list is undefined.
      out["matched"] = mo::sync::identifier_json(o.ids.front());
      return out;
    case IdOutcome::Kind::Ambiguous: {
      OrderedJson ids = OrderedJson::array();
      for (const auto& id : o.ids) ids.push_back(mo::sync::identifier_json(id));
      out["ambiguous"] = std::move(ids);
      return out;
    }
    case IdOutcome::Kind::Unidentified:
      return "unidentified";
    case IdOutcome::Kind::CouldNotRead:
      out["could_not_read"] = std::string(mo::sync::read_failure_text(o.failure));
      return out;
  }
  return nullptr;
}

}  // namespace

// Exits with 2 when no file is named and 1 when identification returned an error for at least one
// file. A could_not_read outcome is a result, not an error, and leaves the status at 0.
MO_SYNC_TOOL_COMMAND(identify, "identify", "PDF...") {
  if (args.empty()) {
    std::fputs("usage: mo-sync-tool identify PDF...\n", stderr);
    return 2;
  }
  // The tool lives beside the benchmarks, not beside the helper.
  const mo::pdf::PdfReaderProgram reader{MO_PDF_READER_PATH};
  const mo::pdf::PdfLimits limits;
  int status = 0;
  for (const char* path : args) {
    OrderedJson line = OrderedJson::object();
    line["path"] = std::string(path);
    auto result = mo::sync::identify_pdf_file(path, limits, reader);
    if (!result) {
      // A failed file still gets its line, with "error" in place of the other keys, and the loop
      // goes on.
      line["error"] = result.error().text;
      status = 1;
    } else {
      line["sha256"] = result->sha256;
      line["size"] = result->size;
      line["mtime"] = result->mtime;
      line["outcome"] = outcome_json(result->outcome);
    }
    std::printf("%s\n", mo::json::to_compact(line).c_str());
  }
  return status;
}
