/*
 * Turns a glyph name into UTF-8 by cutting it into components and mapping each through a sorted
 * table, or failing that, from the hexadecimal digits in the name itself. One component without a
 * mapping fails the whole name. No state is kept between calls.
 */
#include "core/pdf/glyph_list.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/base/text.h"

namespace mo::pdf {
namespace {

struct GlyphEntry {
  std::string_view name;
  std::string_view text;
};

constexpr GlyphEntry kGlyphs[] = {
#include "core/pdf/glyph_list_data.inc"
};

std::optional<uint32_t> hex_value(std::string_view digits) {
  uint32_t v = 0;
  for (char c : digits) {
    int d = text::hex_digit_value(c);
    // Glyph names spell their hexadecimal digits in upper case only.
    if (d < 0 || (c >= 'a' && c <= 'f')) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

bool is_scalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

std::optional<std::string> component_text(std::string_view c) {
  // The binary search needs kGlyphs sorted by name in byte order; a misplaced entry could be
  // missed.
  auto it = std::lower_bound(std::begin(kGlyphs), std::end(kGlyphs), c,
                             [](const GlyphEntry& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kGlyphs) && it->name == c) return std::string(it->text);

  // The minimum of 7 keeps out a bare "uni", whose zero digits would pass the multiple-of-four
  // test. "uni00410042" gives "AB".
  if (c.size() >= 7 && c.starts_with("uni") && (c.size() - 3) % 4 == 0) {
    std::string out;
    for (size_t i = 3; i < c.size(); i += 4) {
      auto v = hex_value(c.substr(i, 4));
      if (!v || !is_scalar(*v)) return std::nullopt;
      text::append_code_point(out, *v);
    }
    return out;
  }
  // Four to six digits, so hex_value cannot overflow: "u1F600" gives U+1F600.
  if (c.size() >= 5 && c.size() <= 7 && c[0] == 'u') {
    auto v = hex_value(c.substr(1));
    if (!v || !is_scalar(*v)) return std::nullopt;
    std::string out;
    text::append_code_point(out, *v);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> glyph_name_text(std::string_view name) {
  // A name that starts with '.', such as ".notdef", becomes empty and has no text.
  name = name.substr(0, name.find('.'));
  if (name.empty()) return std::nullopt;
  std::string out;
  while (true) {
    size_t cut = name.find('_');
    auto piece = component_text(name.substr(0, cut));
    if (!piece) return std::nullopt;
    out += *piece;
    if (cut == std::string_view::npos) return out;
    name.remove_prefix(cut + 1);
  }
}

}  // namespace mo::pdf
