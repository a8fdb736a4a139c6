// How far each character code of a font moves the text position: the glyph
// widths a font dictionary carries (/Widths of a simple font, /W and /DW of
// a composite font's descendant), so that page text can tell a kern inside
// a word from a gap between two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/pdf/document.h"

namespace mo::pdf {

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

  struct Range {
    uint32_t first = 0;
    uint32_t last = 0;
    double width = 0;
  };
  using Ranges = std::vector<Range>;  // sorted by first, not overlapping

  // The /W arrays of a document read so far, by their object, or by the
  // descendant font's when written into it: the fonts that share one read
  // it once.
  class Cache {
   public:
    enum class Key { Array, DescendantFont };
    template <class Read>
    std::shared_ptr<const Ranges> get(Key key, ObjectId id, Read read) {
      auto it = arrays_.find({key, id});
      if (it == arrays_.end()) it = arrays_.emplace(std::pair{key, id}, read()).first;
      return it->second;
    }

   private:
    std::map<std::pair<Key, ObjectId>, std::shared_ptr<const Ranges>> arrays_;
  };

  // The widths of a font dictionary; unknown where the dictionary does not
  // give them. A /W array is read as it stands, so the cost is its size,
  // once for a document with `cache`; one that is an object of its own is
  // read from its text (in an object stream, decoded within
  // `max_decompressed_bytes`), not through QPDF's objects. Of /Widths no
  // more than one-byte codes need.
  static GlyphWidths of_font(const Document& doc, const Object& font, uint64_t max_decompressed_bytes,
                             Cache* cache = nullptr);

 private:

  bool known_ = false;
  size_t code_bytes_ = 1;
  std::array<double, 256> simple_{};  // one-byte codes
  std::shared_ptr<const Ranges> ranges_;  // two-byte codes
  double missing_ = 0;                // a code no entry covers
};

}  // namespace mo::pdf
