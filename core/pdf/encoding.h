// Text encodings of PDF fonts: the five one-byte encodings of PDF,
// encoding dictionaries with /Differences, and ToUnicode CMaps; and how a
// page's font dictionary picks one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/pdf/document.h"
#include "core/pdf/to_unicode.h"

namespace mo::pdf {

// A one-byte encoding: the UTF-8 text of each code's glyph, empty where the
// encoding leaves the code undefined.
using CodeTable = std::array<std::string, 256>;

enum class NamedEncoding { Standard, WinAnsi, MacRoman, MacExpert, PdfDoc };

// "StandardEncoding", "WinAnsiEncoding", "MacRomanEncoding",
// "MacExpertEncoding" or "PDFDocEncoding".
std::optional<NamedEncoding> named_encoding(std::string_view name);
const CodeTable& encoding_table(NamedEncoding e);

class FontEncoding {
 public:
  static FontEncoding named(NamedEncoding e);
  static FontEncoding table(CodeTable t);
  static FontEncoding cmap(ToUnicodeMap m);
  static FontEncoding cmap(std::shared_ptr<const ToUnicodeMap> m);

  // Appends the text of a string shown in this font to `out` while `out`
  // holds fewer than `max_bytes` bytes (text::append_utf8_up_to). A one-byte
  // encoding takes a code it leaves undefined as the code point of the same
  // value; false, with `out` as it was, when a CMap cannot split the bytes
  // into its codes.
  bool decode(std::string_view bytes, std::string& out, size_t max_bytes) const;
  // The ToUnicode map this encoding reads through; null for a one-byte table.
  const std::shared_ptr<const ToUnicodeMap>* cmap() const {
    return std::get_if<std::shared_ptr<const ToUnicodeMap>>(&enc_);
  }

 private:
  std::variant<std::shared_ptr<const CodeTable>, std::shared_ptr<const ToUnicodeMap>> enc_;
};

// The ToUnicode maps of a document read so far, by their stream's object:
// fonts that share a map read it once, however many there are. A map is
// kept while some font holds it; one that all have let go of is read again
// when asked for.
class CmapCache {
 public:
  enum class Outcome { Read, OverCap, Failed };
  struct Entry {
    Outcome outcome = Outcome::Failed;
    std::shared_ptr<const ToUnicodeMap> map;  // when read
    uint64_t cost = 0;  // of reading it: the bytes decoded, and the map's
  };
  // The entry of the stream `id`, read through `read` the first time.
  template <class Read>
  Entry get(ObjectId id, Read read) {
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      if (it->second.outcome != Outcome::Read) return {it->second.outcome, nullptr};
      if (auto map = it->second.map.lock()) return {Outcome::Read, std::move(map)};
    }
    Entry entry = read();
    if (it != entries_.end()) read_again_ += entry.cost;
    entries_[id] = Kept{entry.outcome, entry.map};
    return entry;
  }
  // What reading the maps again cost after every font let go of them.
  uint64_t read_again() const { return read_again_; }

 private:
  struct Kept {
    Outcome outcome = Outcome::Failed;
    std::weak_ptr<const ToUnicodeMap> map;
  };
  std::map<ObjectId, Kept> entries_;
  uint64_t read_again_ = 0;
};

// The encoding of one font of a page's resources: from its /Encoding (a
// name, or a dictionary with /BaseEncoding and /Differences), or without
// one from its /ToUnicode CMap decoded within `max_decompressed_bytes`;
// Identity-H, Identity-V and other CMap names go through /ToUnicode too.
// nullopt leaves the font out: a dictionary whose /Type is not /Font, or a
// CMap over the cap. Any other failure gives StandardEncoding.
// With `cmaps`, a map that an earlier font of the document read is taken
// from there.
std::optional<FontEncoding> page_font_encodings(const Document& doc, const Object& font,
                                                uint64_t max_decompressed_bytes,
                                                CmapCache* cmaps = nullptr);

}  // namespace mo::pdf
