#include "core/base/log.h"

#include <unistd.h>

namespace mo {

void log_line(std::string_view line) {
  std::string out;
  out.reserve(kLogPrefix.size() + line.size() + 1);
  out.append(kLogPrefix);
  out.append(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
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
  size_t at = authority.rfind('@');
  std::string out(head.substr(0, auth_start));
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  out.append(authority);
  if (auth_end != std::string_view::npos) out.append(head.substr(auth_end));
  return out;
}

}  // namespace mo
