// Numbers as PDF writes them ("+5", "-.5", "5."), read whatever the C
// locale says.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace mo::pdf {

template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace mo::pdf
