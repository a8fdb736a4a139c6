// The plain rule a ToUnicode map's codespace index must agree with, for
// the tests and the fuzz targets: a code's length is the first length,
// from the shortest, at which some range holds it, the ranges tried one
// by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mo::test {

// A codespace range: its low and high bytes, of one length, one to four.
struct CodespaceRange {
  std::string lo, hi;
};

// The length of the code at `pos`; nullopt when no range holds one there.
// (Without a range of a length, a map's code of it would be as long as the
// map's entries: a map checked with this has entries only where it has
// ranges.)
inline std::optional<size_t> plain_code_length(const std::vector<CodespaceRange>& ranges, std::string_view bytes,
                                               size_t pos) {
  for (size_t len = 1; len <= 4; ++len) {
    if (pos + len > bytes.size()) break;
    for (const CodespaceRange& r : ranges) {
      if (r.lo.size() != len) continue;
      bool inside = true;
      for (size_t i = 0; i < len && inside; ++i) {
        auto b = static_cast<uint8_t>(bytes[pos + i]);
        inside = b >= static_cast<uint8_t>(r.lo[i]) && b <= static_cast<uint8_t>(r.hi[i]);
      }
      if (inside) return len;
    }
  }
  return std::nullopt;
}

}  // namespace mo::test
