// mo-sync-tool read PDF: what reading the PDF for identification gives, through
// the helper program, as one line of JSON.
#include <cstdio>
#include <string>

#include "bench/sync_tool/sync_tool.h"
#include "core/base/json.h"
#include "core/pdf/read.h"
#include "core/sync/pdf_record.h"

MO_SYNC_TOOL_COMMAND(read, "read", "PDF") {
  if (args.size() != 1) {
    std::fputs("usage: mo-sync-tool read PDF\n", stderr);
    return 2;
  }
  auto bytes = mo::tool::read_input_file(args[0]);
  if (!bytes) return 1;
  // The tool lives beside the benchmarks, not beside the helper.
  const mo::pdf::PdfReaderProgram reader{MO_PDF_READER_PATH};
  auto result = mo::pdf::read_pdf_with_timeout(std::move(*bytes), mo::pdf::PdfLimits{}, reader);

  mo::json::OrderedJson out = mo::json::OrderedJson::object();
  if (!result) {
    out["failure"] = std::string(mo::sync::read_failure_text(result.error()));
  } else {
    out["info"] = result->info;
    mo::json::OrderedJson pages = mo::json::OrderedJson::array();
    for (const auto& p : result->pages) {
      mo::json::OrderedJson page = mo::json::OrderedJson::object();
      page["page"] = p.page;
      page["text"] = p.text;
      pages.push_back(std::move(page));
    }
    out["pages"] = std::move(pages);
    out["xmp"] = result->xmp ? mo::json::OrderedJson(*result->xmp) : mo::json::OrderedJson(nullptr);
  }
  std::printf("%s\n", mo::json::to_compact(out).c_str());
  return 0;
}
