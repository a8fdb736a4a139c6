// Content streams read into operations: each operator with its operands,
// inline images included, for the page-text walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pdf/document.h"

namespace mo::pdf {

// One operand of a content-stream operation. Arrays and dictionaries keep
// their elements in `items` (a dictionary's as key, value, key, value…);
// an inline image's data is not kept.
struct Operand {
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;    // the value of a Real
  std::string bytes;  // a String's bytes, a Name without its '/'
  std::vector<Operand> items;
};

struct Operation {
  std::string op;
  std::vector<Operand> operands;
};

// How reading a content stream ended.
enum class ContentEnd {
  Complete,   // the whole content parsed
  Malformed,  // a bad token, an unbalanced array or dictionary, an inline image without its end
  CutShort,   // arrays nested too deep: the operations before them were
              // delivered, the rest was not read
};

// Parses content-stream bytes (inline images included) and hands each
// operation to `visit` in order, until `visit` returns false; the rest is
// still read through, since the answer says whether the whole content
// parsed. An operation holds at most 100,000 operands, those inside its
// arrays and dictionaries counted: the ones after them are read and
// dropped, and the operation comes with those it holds, so one crowded
// operation costs bounded memory and the content after it is still read.
ContentEnd parse_content(std::string_view bytes, const std::function<bool(const Operation&)>& visit);

}  // namespace mo::pdf
