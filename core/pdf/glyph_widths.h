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

  // A /W array read, and what reading it cost: the bytes of text or the
  // items gone through, and the ranges made.
  struct Read {
    std::shared_ptr<const Ranges> ranges;
    uint64_t cost = 0;
  };

  // The /W arrays of a document read so far, by their object, or by the
  // descendant font's when written into it: the fonts that share one read
  // it once. An array is kept while some font holds it; one that all have
  // let go of is read again when asked for.
  class Cache {
   public:
    enum class Key { Array, DescendantFont };
    template <class ReadArray>
    std::shared_ptr<const Ranges> get(Key key, ObjectId id, ReadArray read) {
      auto [it, fresh] = arrays_.try_emplace({key, id});
      if (auto kept = it->second.lock()) return kept;
      Read done = read();
      if (!fresh) read_again_ += done.cost;
      it->second = done.ranges;
      return done.ranges;
    }
    // What reading the arrays again cost after every font let go of them.
    uint64_t read_again() const { return read_again_; }

   private:
    std::map<std::pair<Key, ObjectId>, std::weak_ptr<const Ranges>> arrays_;
    uint64_t read_again_ = 0;
  };

  static size_t bytes_of(const Ranges& ranges) { return sizeof(Ranges) + ranges.capacity() * sizeof(Range); }
  // The width array this font reads through; null when it has none.
  const std::shared_ptr<const Ranges>& ranges() const { return ranges_; }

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
