// The plain text of one PDF page, for the identifier search: the text of
// the text-showing operators, with text moves turned into a space or a line
// break. Words and lines are kept apart; layout is not. Where a font gives
// its glyph widths, the walk follows where the drawn text ends, so a move
// that only kerns, or places the next piece of a word, parts nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pdf/content.h"

namespace mo::pdf {

// The fonts of one document as its pages draw with them. A font is read
// when a page first shows text in it (its widths when the text is placed),
// and once for all the pages and resource names it serves; a ToUnicode map
// or width array that many fonts share is read once. So what reading costs
// follows what the pages draw, not how many fonts they list. What the
// fonts keep is held to twice the cap on one map's data: past it, the
// maps and width arrays drawn with least lately are let go of and read
// again when drawn again, as long as reading again has cost no more than
// four such caps.
class DocumentFonts {
 public:
  DocumentFonts();
  ~DocumentFonts();
  DocumentFonts(const DocumentFonts&) = delete;
  DocumentFonts& operator=(const DocumentFonts&) = delete;

  // The bytes of the maps and width arrays the fonts hold now, each
  // counted once however many fonts share it.
  uint64_t kept_bytes() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// At most `max_page_text_bytes` bytes of whole UTF-8 characters. The page's
// content streams together, and each font's ToUnicode map, are decoded
// within `max_decompressed_bytes`. Never fails: a page that cannot be read
// gives an empty text. The ligatures of presentation forms (U+FB00 to
// U+FB06: ff, fi, fl, ffi, ffl, st) read as their letters, so words set
// with them read as typed. `fonts` carries what the document's earlier
// pages read; it must come from the same document and caps.
std::string extract_page_text(const Document& doc, ObjectId page, uint64_t max_decompressed_bytes,
                              uint64_t max_page_text_bytes, DocumentFonts& fonts);
// The same with fonts of its own.
std::string extract_page_text(const Document& doc, ObjectId page,
                              uint64_t max_decompressed_bytes, uint64_t max_page_text_bytes);

// A line feed, unless the text is empty or already ends with one.
void append_line_break(std::string& text);
// A space, unless the text is empty or ends with a space or a line feed.
void append_space(std::string& text);

}  // namespace mo::pdf
