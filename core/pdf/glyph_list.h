// Glyph names to Unicode text, as simple PDF fonts name their glyphs in
// encoding /Differences and in CMaps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mo::pdf {

// The Unicode text of a glyph name, as UTF-8: a name of the Adobe Glyph
// List, "uniXXXX" (one or more groups of four hexadecimal digits) or
// "uXXXX" to "uXXXXXX". A suffix after the first '.' is dropped and
// components joined by '_' are mapped one by one ("f_i", "a.sc").
// nullopt when some component has no mapping.
std::optional<std::string> glyph_name_text(std::string_view name);

}  // namespace mo::pdf
