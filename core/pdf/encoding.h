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

 private:
  std::variant<std::shared_ptr<const CodeTable>, std::shared_ptr<const ToUnicodeMap>> enc_;
};

// The ToUnicode maps of a document read so far, by their stream's object:
// fonts that share a map read it once, however many there are.
class CmapCache {
 public:
  enum class Outcome { Read, OverCap, Failed };
  struct Entry {
    Outcome outcome = Outcome::Failed;
    std::shared_ptr<const ToUnicodeMap> map;  // when read
  };
  // The entry of the stream `id`, read through `read` the first time.
  template <class Read>
  const Entry& get(ObjectId id, Read read) {
    auto it = entries_.find(id);
    if (it == entries_.end()) it = entries_.emplace(id, read()).first;
    return it->second;
  }

 private:
  std::map<ObjectId, Entry> entries_;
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
