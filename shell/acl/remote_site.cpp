/*
 * Fills the capability template with the site's ASCII origin, searching only the template text
 * still left, so an inserted origin is never searched for placeholders itself.
 */
#include "shell/acl/remote_site.h"

namespace mo::shell {

std::string remote_site_capability(const url::Url& site_url) {
  const std::string origin = url::ascii_origin(site_url);
  std::string out;
  std::string_view rest = kRemoteSiteTemplate;
  for (;;) {
    size_t at = rest.find(kSiteOriginPlaceholder);
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out.append(origin);
    rest.remove_prefix(at + kSiteOriginPlaceholder.size());
  }
  out.append(rest);
  return out;
}

}  // namespace mo::shell
