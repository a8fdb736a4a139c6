/*
 * Builds one log line in memory and writes it to standard error, and trims URLs for use in such
 * lines. log_line puts the prefix first, lets append_escaped add the caller's text, then ends the
 * line itself, so the only raw newline is its own. redact_url is separate: callers apply it before
 * they log.
 */
#include "core/base/log.h"

#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace mo {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t clean = 0;  // the start of the run copied as it is
  int32_t i = 0;
  auto flush = [&](int32_t end) { out.append(text.substr(clean, end - clean)); };
  while (i < len) {
    if (s[i] >= 0x20 && s[i] < 0x7f) {
      ++i;
      continue;
    }
    const int32_t at = i;
    UChar32 c;
    // Moves i past one code point, or past a malformed sequence, for which c is negative. A
    // negative c fails the test below and reaches the byte loop.
    U8_NEXT(s, i, len, c);
    if (c == '\t' || (c >= 0xa0 && c != 0x2028 && c != 0x2029)) continue;
    flush(at);
    if (c == '\n') out.append("\\n");
    else if (c == '\r') out.append("\\r");
    else if (c >= 0x80) out.append(fmt::format("\\u{{{:04x}}}", c));
    else
      for (int32_t k = at; k < i; ++k) out.append(fmt::format("\\x{:02x}", s[k]));
    clean = i;
  }
  flush(len);  // (a line past 2 GiB is cut there)
}

}  // namespace

void log_line(std::string_view line) {
  std::string out;
  out.reserve(kLogPrefix.size() + line.size() + 1);
  out.append(kLogPrefix);
  append_escaped(out, line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    // A short write goes on from p; an error drops the rest of the line and the caller is not
    // told.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string redact_url(std::string_view url) {
  // Cut at the first '?' or '#', then remove any "user:pass@" in the authority.
  size_t cut = url.find_first_of("?#");
  std::string_view head = url.substr(0, cut);
  size_t scheme_end = head.find("://");
  if (scheme_end == std::string_view::npos) return std::string(head);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = head.find('/', auth_start);
  std::string_view authority =
      head.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos
                                                                 : auth_end - auth_start);
  // The last '@' counts, so user info that itself holds an '@' is dropped whole.
  size_t at = authority.rfind('@');
  std::string out(head.substr(0, auth_start));
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  out.append(authority);
  if (auth_end != std::string_view::npos) out.append(head.substr(auth_end));
  return out;
}

}  // namespace mo
