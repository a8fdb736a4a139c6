// How far each character code of a font moves the text position: the glyph
// widths a font dictionary carries (/Widths of a simple font, /W and /DW of
// a composite font's descendant), so that page text can tell a kern inside
// a word from a gap between two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mo::pdf {

class Document;
class Object;

class GlyphWidths {
 public:
  // A font whose widths are not known: no /Widths (the standard fonts may
  // leave them out), or a composite font whose codes do not name its CIDs.
  GlyphWidths() = default;

  // Whether the font gave its widths; when not, width() is 0 throughout.
  bool known() const { return known_; }
  // How many bytes of a string make one code: 1 for a simple font, 2 for a
  // composite font with an Identity encoding.
  size_t code_bytes() const { return code_bytes_; }
  // The advance of `code` in text space units per unit of font size
  // (a thousandth of the em for most fonts).
  double width(uint32_t code) const;

  // The widths of a font dictionary; unknown where the dictionary does not
  // give them. Arrays are read as they stand, so the cost is their size.
  static GlyphWidths of_font(const Document& doc, const Object& font);

 private:
  struct Range {
    uint32_t first = 0;
    uint32_t last = 0;
    double width = 0;
  };

  bool known_ = false;
  size_t code_bytes_ = 1;
  std::array<double, 256> simple_{};  // one-byte codes
  std::vector<Range> ranges_;         // two-byte codes, sorted by first, not overlapping
  double missing_ = 0;                // a code no entry covers
};

}  // namespace mo::pdf
