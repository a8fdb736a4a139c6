#include "shell/app/local_page.h"

#include "core/base/url.h"

namespace mo::shell {

bool is_local_page(std::string_view address) {
  auto u = url::parse(address);
  return u && u->scheme == kLocalScheme && u->host == kLocalHost && !u->port &&
         u->userinfo.empty();
}

CallerCheck check_caller(const std::optional<std::string>& origin_header,
                         std::string_view view_address) {
  CallerCheck out;
  if (!origin_header || origin_header->empty() || *origin_header == "null") return out;
  auto page = url::parse(view_address);
  if (!page || !page->has_host()) return out;
  std::string page_origin = url::ascii_origin(*page);
  if (*origin_header != page_origin) return out;
  out.accepted = true;
  out.local = page_origin == kLocalOrigin;
  out.origin = std::move(page_origin);
  return out;
}

}  // namespace mo::shell
