// Address patterns of remote capabilities ("https://www.morsella.app/*") and
// the label globs of windows and web views. A page address is matched on its
// parsed parts, never as a text prefix, so look-alike hosts, other ports and
// addresses carrying user info do not pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/url.h"

namespace mo::shell {

// '*' matches any run of characters (slashes included); everything else
// matches itself, case included.
bool glob_match(std::string_view pattern, std::string_view text);

struct UrlPattern {
  std::string text;       // as written in the capability
  std::string scheme;     // lower case
  std::string host;       // lower case, no wildcard
  uint16_t port = 0;      // the scheme's default filled in
  std::string path_glob;  // "/*", "/papers/*", …

  bool operator==(const UrlPattern&) const = default;

  // scheme://host[:port]/path-glob. A pattern with user info, a query, a
  // fragment, a wildcard outside the path or no host is refused.
  static std::optional<UrlPattern> parse(std::string_view text);

  // The page address matches when it parses, carries no user info, and has
  // this scheme, host and port and a path the glob matches (query and
  // fragment are not looked at).
  bool matches(const url::Url& page) const;
};

}  // namespace mo::shell
