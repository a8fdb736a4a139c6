/*
 * Splits a raw HTTP request into lines and picks header values out of them without copying: the
 * views handed back point into the caller's text, which must outlive them.
 */
#include "core/mock/request_text.h"

#include "core/base/text.h"

namespace mo::mock {

std::vector<std::string_view> request_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);  // a last line without its line feed is kept whole
      break;
    }
    // "a\r\n\r\nb" gives "a", "" and "b": the blank line stays in the list.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_whitespace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(ws);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(ws);
  return s.substr(begin, end - begin + 1);
}

std::optional<std::string_view> header_line_value(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!text::iequals_ascii(line.substr(0, colon), name)) return std::nullopt;
  // Only the first colon splits, so "Host: a:80" gives "a:80".
  return trim_whitespace(line.substr(colon + 1));
}

}  // namespace mo::mock
