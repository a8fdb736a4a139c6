/*
 * Converts cookie values between percent-encoded and plain text, and renders cookies and jar
 * errors as readable strings, keeping no state between calls.
 */
#include "core/session/cookies.h"

#include <fmt/format.h>

#include "core/base/form.h"
#include "core/base/text.h"

namespace mo::session {

namespace {

const char* same_site_name(SameSite s) {
  switch (s) {
    case SameSite::Strict:
      return "Strict";
    case SameSite::Lax:
      return "Lax";
    case SameSite::None:
      return "None";
  }
  // Reached only when the enum holds a value outside its three enumerators.
  return "None";
}

}  // namespace

std::string PageCookie::debug() const {
  std::string exp = expires ? fmt::format("Some({})", *expires) : std::string("None");
  std::string ss = same_site ? fmt::format("Some({})", same_site_name(*same_site)) : "None";
  return fmt::format(
      "PageCookie {{ name: {:?}, value: <redacted>, path: {:?}, expires: {}, secure: {}, "
      "http_only: {}, same_site: {} }}",
      name, path, exp, secure, http_only, ss);
}

std::string CookieJarError::display() const {
  return fmt::format("cookie jar: {}", text);
}

std::string decode_cookie_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Both digits must lie inside the value, so a cut-off "%4" at the end is copied as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = text::hex_digit_value(value[i + 1]);
      int lo = text::hex_digit_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes the whole escape; output is not rescanned, so
        // "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    bytes.push_back(value[i]);
  }
  // Runs on the complete bytes because one character may span several escapes, as in "%C3%A9".
  return text::to_valid_utf8(bytes);
}

// "%" is absent from the kept set, so a literal "%41" becomes "%2541" and decodes back unchanged.
std::string encode_cookie_value(std::string_view value) {
  // What the page's cookie library leaves as it is.
  return text::percent_encode(value, "-_.!~*'()#$&+/:<=>?@[]^`{|}");
}

}  // namespace mo::session
