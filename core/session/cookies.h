// The page's cookies as the core sees them, the shell's cookie-jar seam and
// the percent codec the page's cookie library uses for values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace mo::session {

enum class SameSite { Strict, Lax, None };

// One cookie of the site. It has no domain: the shell gives every cookie the
// site's host.
struct PageCookie {
  std::string name;
  std::string value;  // as stored in the jar (percent-encoded by the writer)
  std::string path;
  std::optional<int64_t> expires;  // seconds since 1970, UTC; none: a session cookie
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;

  bool operator==(const PageCookie&) const = default;
  // Names every field but shows the value only as "<redacted>": the values
  // are tokens.
  std::string debug() const;
};

// The shell's access to the main window's cookie jar. Each operation acts
// on the web view of the window "main" and gives back an error text when that
// window is not open ("the window is not open") or the web view refuses.
//
// The operations block the calling thread until the thread that serves the
// jar (the GTK main thread in the program) has done the work. A call made on
// that serving thread itself would wait for itself forever, so an
// implementation must answer such a call with an error text at once instead.
class CookieSetter {
 public:
  virtual ~CookieSetter() = default;
  // The main web view's cookies for the site URL.
  virtual Result<std::vector<PageCookie>, std::string> list_cookies() = 0;
  // Stores `cookie` for the site's host, replacing one of the same name and path.
  virtual Result<Unit, std::string> set_cookie(const PageCookie& cookie) = 0;
  // Deletes the site's cookie with this name and path (no error when there is none).
  virtual Result<Unit, std::string> remove_cookie(std::string_view name, std::string_view path) = 0;
};

using CookieSetterPtr = std::shared_ptr<CookieSetter>;

inline constexpr std::string_view kWindowNotOpen = "the window is not open";

// A failure of the cookie jar, or a request the jar must not be asked.
struct CookieJarError {
  std::string text;
  // "cookie jar: {text}"
  std::string display() const;
  bool operator==(const CookieJarError&) const = default;
};

// Percent-decodes a cookie value: "%" and two hex digits (either case) give
// that byte; anything else, a lone "%" included, is kept. The bytes are then
// read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_cookie_value(std::string_view value);
// Percent-encodes a value the way the page's cookie library does, so the page
// reads it back unchanged: letters, digits and -_.!~*'()#$&+/:<=>?@[]^`{|}
// stay; every other byte becomes "%XX" (upper-case hex).
std::string encode_cookie_value(std::string_view value);

}  // namespace mo::session
