/*
 * Reports a broken check on stderr and aborts, and cuts one fuzz input into views of its bytes
 * without copying them.
 */
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>

namespace mo::fuzz {

void broken(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)", what, file, line);
  if (!detail.empty()) std::fprintf(stderr, ": %.*s", static_cast<int>(detail.size()), detail.data());
  std::fputc('\n', stderr);
  std::abort();
}

std::vector<std::string_view> split_parts(std::string_view input, size_t max_parts) {
  std::vector<std::string_view> parts;
  // With max_parts 2, three separated texts give the first, then the other two uncut; 0 acts like
  // 1.
  while (parts.size() + 1 < max_parts) {
    size_t at = input.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  parts.push_back(input);
  return parts;
}

}  // namespace mo::fuzz
