// Builds multi-line statement texts from (indent, line) pairs, so the texts
// stay readable in the source and come out byte for byte the same each time.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mo::store {

// Lines joined by "\n", each preceded by `indent` spaces.
inline std::string sql_lines(std::initializer_list<std::pair<int, std::string_view>> lines) {
  std::string out;
  bool first = true;
  for (const auto& [indent, text] : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(static_cast<size_t>(indent), ' ');
    out.append(text);
  }
  return out;
}

}  // namespace mo::store
