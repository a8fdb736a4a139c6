// Which addresses are the program's own pages: the scheme "mo-app" with the
// host "localhost", nothing else (a remote page on a host called localhost
// is still remote).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mo::shell {

inline constexpr std::string_view kLocalScheme = "mo-app";
inline constexpr std::string_view kLocalHost = "localhost";
// The origin of the program's own pages, exactly.
inline constexpr std::string_view kLocalOrigin = "mo-app://localhost";

bool is_local_page(std::string_view address);

// Who a page call comes from, as far as the engine tells: the Origin header
// it set on the request and the address the requesting web view shows. The
// two origins must be equal; an absent or "null" origin, or one that is not
// the page's (a frame of another origin), is not accepted.
struct CallerCheck {
  bool accepted = false;
  bool local = false;  // the origin is exactly "mo-app://localhost"
  std::string origin;  // the page's ASCII origin
};
CallerCheck check_caller(const std::optional<std::string>& origin_header,
                         std::string_view view_address);

}  // namespace mo::shell
