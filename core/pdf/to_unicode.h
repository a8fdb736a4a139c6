// ToUnicode CMaps: the map from a font's character codes (one to four
// bytes) to Unicode text that a PDF carries for text extraction.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mo::pdf {

class ToUnicodeMap {
 public:
  // Reads the codespace ranges, bfchar and bfrange entries (bfrange in both
  // its string and its array form) of a CMap; other operators are passed
  // over and malformed entries skipped. nullopt when the text maps nothing.
  // Ranges stay ranges: a wide one costs no more than a narrow one, and a
  // map costs about the bytes it is written in, however its ranges and
  // arrays are shaped.
  static std::optional<ToUnicodeMap> parse(std::string_view cmap);

  // Appends the text of a string of codes to `out` while `out` holds fewer
  // than `max_bytes` bytes (text::append_utf8_up_to): one code may stand for
  // a long text, so a short string can spell far more than a page keeps. A
  // code the map does not cover adds nothing. False, with `out` as it was,
  // when the bytes do not split into codes of the map's codespace; the
  // whole string is split to tell, also past the cap.
  bool decode(std::string_view bytes, std::string& out, size_t max_bytes) const;

 private:
  struct Target {
    std::u32string base;         // string form: the text of the range's first code
    std::string texts;           // array form: the UTF-8 texts of its codes, one after another,
    std::vector<uint32_t> ends;  // each ending here; codes past the last have none
    bool array = false;
  };
  struct Piece {
    uint32_t hi;
    uint32_t src_lo;  // the first code of the entry this piece came from
    uint32_t target;
  };
  // A codespace range: every byte of a code within its own bounds.
  struct Codespace {
    std::array<uint8_t, 4> lo{};
    std::array<uint8_t, 4> hi{};
    auto operator<=>(const Codespace&) const = default;
  };
  // The ranges of one code length of three or four bytes. Each byte's
  // values fall into cells that no range bound cuts through; per byte and
  // cell, one bit per range tells whether the range admits it. A code is
  // in when one range admits all its bytes: a test of as many words as the
  // ranges take bits (often far fewer), and an index of at most a bit per
  // range, byte and cell, so the cost follows the map, not the codes its
  // ranges could hold.
  class RangeSet {
   public:
    RangeSet() = default;
    RangeSet(size_t len, std::vector<Codespace> ranges);
    bool contains(std::string_view code) const;

   private:
    size_t len_ = 0;
    size_t words_ = 0;                              // 64-bit words per cell
    std::array<std::array<uint16_t, 256>, 4> cell_{};  // by byte: a value's cell, counted over all bytes
    std::vector<uint64_t> bits_;
    // Per cell, the words from the first to the last that hold a bit: a
    // code is tested only where all its bytes' cells have some.
    std::vector<std::pair<uint32_t, uint32_t>> spans_;
  };

  void add(size_t len, uint32_t lo, uint32_t hi, Target target);
  // Indexes the codespace ranges read, so that telling a code's length
  // costs the same however many ranges the map declares.
  void index_codespace(std::array<std::vector<Codespace>, 5> ranges);
  bool in_codespace(size_t len, std::string_view code) const;
  std::optional<size_t> code_length(std::string_view bytes, size_t pos) const;
  void lookup(size_t len, uint32_t code, std::string& out, size_t max_bytes) const;

  std::array<bool, 5> declared_{};                // by code length: any range of that length
  std::array<std::vector<uint64_t>, 3> covered_;  // lengths 1 and 2: one bit per code
  std::array<RangeSet, 2> wide_;                  // lengths 3 and 4
  std::array<std::map<uint32_t, Piece>, 5> pieces_;  // by code length; keyed by first code
  std::vector<Target> targets_;
};

}  // namespace mo::pdf
