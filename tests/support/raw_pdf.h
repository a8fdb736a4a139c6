// PDFs laid out by hand, byte by byte, for what a PDF writer will not
// write: objects in an object stream beside plain ones, indexed by a
// cross-reference stream. No PDF library is needed, so the fuzz targets
// use it as well as the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mo::test {

// An object as "number, body".
struct RawObject {
  int num;
  std::string body;
};

// A PDF 1.5: the `plain` objects stand in the file, the `packed` ones in
// one object stream (followed by `tail_spaces` spaces that no object uses,
// and deflated when `deflate` is set), and a cross-reference stream indexes
// them all; both streams take the numbers after the highest one given.
// `trailer` holds the trailer's entries, such as "/Root 1 0 R".
std::string pdf_with_object_stream(const std::vector<RawObject>& plain,
                                   const std::vector<RawObject>& packed, std::string_view trailer,
                                   size_t tail_spaces = 0, bool deflate = false);

// The body of a stream object holding `data` deflated, its dictionary
// with `entries` besides /Filter and /Length: for files laid out by hand.
std::string deflated_stream(std::string_view data, std::string_view entries = "");

}  // namespace mo::test
