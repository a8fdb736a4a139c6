// The PDF step: where the paper's PDF can be had, downloading it into the
// bundle, and recording why a paper has none.
#include <fmt/format.h>

#include "core/base/text.h"
#include "core/offline/steps.h"

namespace mo::offline {

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    size_t scheme = 0;
    if (text::starts_with_ci(rest, "https://")) scheme = 8;
    else if (text::starts_with_ci(rest, "http://")) scheme = 7;
    if (scheme == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // The address runs to the first blank or quoting character.
    size_t end = rest.find_first_of(" \t\r\n\"'<>`", scheme);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view address = rest.substr(0, end);
    out.append(address.substr(0, address.find_first_of("?#")));
    i += end;
  }
  return out;
}

OfflineResult<Unit> clear_bundle_pdf(SaveContext& ctx, std::string reason) {
  MO_TRY(remove_stale_bundle_file(ctx, "paper.pdf"));
  ctx.bundle.pdf_status = "none";
  ctx.bundle.pdf_reason = strip_url_queries(reason);
  ctx.bundle.pdf_etag.reset();
  return Unit{};
}

OfflineResult<Unit> pdf_step(SaveContext& ctx) {
  // Downloading the PDF comes later; until then a saved paper has none.
  return clear_bundle_pdf(ctx, "no_pdf_available");
}

}  // namespace mo::offline
