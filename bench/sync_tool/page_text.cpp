// mo-sync-tool page-text PDF N: the text of page N (1 is the first), as
// the identifier search sees it, byte for byte.
#include <cstdio>
#include <string>

#include "bench/sync_tool/sync_tool.h"
#include "core/base/text.h"
#include "core/pdf/page_text.h"
#include "core/pdf/document.h"
#include "core/pdf/read_limits.h"

// Exits with 2 for wrong arguments, checked before the file is opened, and with 1 when the file,
// the PDF or the page cannot be had.
MO_SYNC_TOOL_COMMAND(page_text, "page-text", "PDF N") {
  if (args.size() != 2) {
    std::fputs("usage: mo-sync-tool page-text PDF N\n", stderr);
    return 2;
  }
  auto n = mo::text::parse_u64_strict(args[1]);
  // Zero is refused here because the unsigned *n - 1 below would wrap round to a huge index.
  if (!n || *n == 0) {
    std::fprintf(stderr, "error: the page number must be a whole number from 1: %s\n", args[1]);
    return 2;
  }
  auto bytes = mo::tool::read_input_file(args[0]);
  if (!bytes) return 1;
  auto doc = mo::pdf::Document::load(std::move(*bytes));
  if (!doc) {
    std::fprintf(stderr, "error: not a readable PDF: %s\n", doc.error().description.c_str());
    return 1;
  }
  auto pages = doc->pages();
  // In a PDF of 3 pages, N = 3 passes and reads index 2, while N = 4 is refused.
  if (!pages || *n > pages->size()) {
    std::fprintf(stderr, "error: the PDF has no page %s\n", args[1]);
    return 1;
  }
  const mo::pdf::PdfLimits limits;
  std::string text = mo::pdf::extract_page_text(*doc, (*pages)[*n - 1], limits.max_decompressed_bytes,
                                                  limits.max_page_text_bytes);
  // Written by length and without an added newline, so NUL bytes in the text do not cut it short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
