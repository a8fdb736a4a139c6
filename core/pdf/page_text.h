// The plain text of one PDF page, for the identifier search: the text of
// the text-showing operators, with text moves turned into a space or a line
// break. Words and lines are kept apart; layout is not. Where a font gives
// its glyph widths, the walk follows where the drawn text ends, so a move
// that only kerns, or places the next piece of a word, parts nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/pdf/content.h"

namespace mo::pdf {

// At most `max_page_text_bytes` bytes of whole UTF-8 characters. The page's
// content streams together, and each font's ToUnicode map, are decoded
// within `max_decompressed_bytes`. Never fails: a page that cannot be read
// gives an empty text.
std::string extract_page_text(const Document& doc, ObjectId page,
                              uint64_t max_decompressed_bytes, uint64_t max_page_text_bytes);

// A line feed, unless the text is empty or already ends with one.
void append_line_break(std::string& text);
// A space, unless the text is empty or ends with a space or a line feed.
void append_space(std::string& text);

}  // namespace mo::pdf
