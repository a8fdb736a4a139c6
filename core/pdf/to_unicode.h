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
  // The same, emptying `cmap` once its entries are read: a map near the cap
  // on its size then never holds its text and its index at once.
  static std::optional<ToUnicodeMap> parse_and_release(std::string&& cmap);

  // Appends the text of a string of codes to `out` while `out` holds fewer
  // than `max_bytes` bytes (text::append_utf8_up_to): one code may stand for
  // a long text, so a short string can spell far more than a page keeps. A
  // code the map does not cover adds nothing. False, with `out` as it was,
  // when the bytes do not split into codes of the map's codespace; the
  // whole string is split to tell, also past the cap. False as well once
  // telling four-byte codes has taken all the reads the map allows them
  // (below): from then on its strings read as if they did not split.
  bool decode(std::string_view bytes, std::string& out, size_t max_bytes) const;

  // About how many bytes of memory the map holds.
  size_t bytes() const;
  // The index of three- and four-byte codespace ranges: what it holds, and
  // the reads that telling codes' lengths has taken of it so far.
  size_t codespace_bytes() const;
  uint64_t codespace_steps() const;

 private:
  // What the codes of one entry read as, kept in the map's shared buffers
  // (a few bytes an entry, however many there are):
  //  - string form: the UTF-8 text of all but the last character at `text`,
  //    `count` bytes long, and the last character itself in `last`, which
  //    counts up along a range (kNoText: the entry has no text);
  //  - array form: the texts of its codes one after another from `text`,
  //    the first `count` of them ending where ends_ from `last` on say.
  struct Target {
    uint32_t text = 0;
    uint32_t count = 0;
    uint32_t last = 0;
    bool array = false;
  };
  static constexpr uint32_t kNoText = UINT32_MAX;
  // The codes from `lo` to `hi` read as the target's from `src_lo` on: an
  // entry as read, or a piece of one.
  struct Entry {
    uint32_t lo, hi;
    uint32_t src_lo;  // the first code of the entry this piece came from
    uint32_t target;
  };
  // A piece once the entries are read: its first code is kept apart, in
  // firsts_, so that finding a code's piece reads a dense array.
  struct Piece {
    uint32_t hi;
    uint32_t src_lo;
    uint32_t target;
  };
  // A codespace range, every byte of a code within its own bounds: the low
  // bytes, then the high bytes (zero past the code's length). Moved as one
  // word, as sorting ranges into a tree does half a million times.
  struct Codespace {
    std::array<uint8_t, 8> bytes{};
    uint8_t& operator[](size_t i) { return bytes[i]; }
    uint8_t operator[](size_t i) const { return bytes[i]; }
    bool operator==(const Codespace&) const = default;
  };
  // The ranges of one code length of three or four bytes, indexed so that
  // the index holds a few bytes a range and testing a code takes few reads
  // (a bounded number in the bits and the grid; in the tree, a bounded
  // number on the whole, below):
  //  - up to kFewRanges ranges: per byte and value cell (the values between
  //    range bounds), one bit per range; a code is in when one range's bit
  //    is on for all its bytes, a test of at most kFewRanges / 64 words;
  //  - more, of three bytes: per first-byte cell a slice, per second-byte
  //    cell of a slice a row of third-byte cells, each slice and row kept
  //    once however often it recurs; a test reads three tables. Building
  //    it visits every cell of the three bytes, so it is built at once
  //    only where the cells are no more than kGridCellsPerRange a range;
  //    otherwise the ranges take bits as a few do, and the grid is built
  //    once testing codes has read as many words as it has cells;
  //  - more, of four bytes: the ranges in a tree of bounding boxes, cut
  //    first between ranges narrowest in different bytes, then where the
  //    halves' boxes hold the fewest codes; a test descends only
  //    where a box holds the code. The codes tested last are remembered
  //    with their answers, so a code drawn again costs one read. A single
  //    descent has no bound of its own short of the ranges, so all tests
  //    together read the tree at most kReadsPerRange times per range it
  //    holds (kLeastReads times at least, which a small map does not reach)
  //    and twice the ranges' logarithm per code tested; a test that would
  //    read past that cannot tell, and neither can any test after it.
  class WideCodes {
   public:
    static constexpr size_t kFewRanges = 1024;
    static constexpr uint64_t kGridCellsPerRange = 256;
    static constexpr uint64_t kReadsPerRange = 64;
    static constexpr uint64_t kLeastReads = uint64_t{1} << 22;

    WideCodes() = default;
    WideCodes(size_t len, std::vector<Codespace> ranges);
    // nullopt when the tree's reads have run out.
    std::optional<bool> contains(std::string_view code) const;
    // The bytes the index holds.
    size_t bytes() const;
    // Words, table entries, boxes and ranges read by contains() so far.
    uint64_t steps() const { return steps_ + (grid_ ? grid_->steps() : 0); }
    // Cells the grid of three-byte ranges visits to be built.
    uint64_t grid_cells() const { return grid_cells_; }

   private:
    using Bounds = Codespace;
    enum class Form { Empty, Bits, Grid, Tree };
    // A three-byte grid built now, without weighing its cost.
    struct GridNow {};
    WideCodes(GridNow, std::vector<Codespace> ranges);
    void cut_cells(const std::vector<Codespace>& ranges);
    void build_bits(std::vector<Codespace> ranges);
    void build_grid(const std::vector<Codespace>& ranges);
    void build_tree(std::vector<Codespace> ranges);
    std::optional<uint32_t> split(uint32_t node);
    bool bits_contain(std::string_view code) const;
    bool grid_contains(std::string_view code) const;
    std::optional<bool> tree_contains(std::string_view code) const;
    std::optional<bool> descend(std::string_view code) const;

    size_t len_ = 0;
    Form form_ = Form::Empty;
    // By byte: the cell of each value (Bits and Grid).
    std::array<std::array<uint16_t, 256>, 4> cell_{};
    // Bits: per cell, a bit per range in words_ words, and the words from
    // the first to the last that hold a bit.
    size_t words_ = 0;
    mutable std::vector<uint64_t> bits_;  // let go of once the grid stands in
    mutable std::vector<std::pair<uint32_t, uint32_t>> spans_;
    // Bits of three-byte ranges that a grid will stand in for: the ranges
    // kept for it until then, and the grid once built.
    uint64_t grid_cells_ = 0;
    mutable std::vector<Codespace> later_;
    mutable std::unique_ptr<WideCodes> grid_;
    // Grid: per first-byte cell its slice; per slice and second-byte cell
    // its row; per row a bit per third-byte cell, in row_words_ words.
    size_t second_cells_ = 0;
    size_t row_words_ = 0;
    std::vector<uint32_t> slice_of_;
    std::vector<uint32_t> rows_of_;
    std::vector<uint64_t> rows_;
    // Tree: the ranges, and per node the box that bounds its ranges, the
    // range among them that holds the most codes (none for a leaf) and
    // where its halves are (at left and left + 1; none for a leaf).
    struct Node {
      Bounds hull;
      Bounds widest;
      uint32_t begin, end;  // its ranges
      uint32_t left;
    };
    std::vector<Bounds> boxes_;
    std::vector<Node> nodes_;
    // The codes tested last, by a hash of the code: the code, its answer
    // and a bit that the entry is used (zero when not); made on first use.
    static constexpr size_t kRemembered = 4096;
    mutable std::vector<uint64_t> remembered_;
    uint64_t reads_per_code_ = 0;
    mutable uint64_t reads_left_ = 0;
    mutable bool out_of_reads_ = false;
    mutable uint64_t steps_ = 0;
  };

  static std::optional<ToUnicodeMap> parse(std::string_view cmap, std::string* owner);
  void add(size_t len, uint32_t lo, uint32_t hi, Target target);
  // A target of each form, its text put in texts_ (an array's texts and
  // ends follow as they are read).
  Target string_target(std::string_view utf16be);
  Target array_target() const;
  // The entries as pieces sorted by code, a later entry winning where
  // entries overlap.
  void cut_overlaps();
  // The piece of `code`, or null.
  const Piece* piece_of(size_t len, uint32_t code) const;
  // Indexes the codespace ranges read, so that telling a code's length
  // costs the same however many ranges the map declares.
  void index_codespace(std::array<std::vector<Codespace>, 5> ranges);
  std::optional<bool> in_codespace(size_t len, std::string_view code) const;
  std::optional<size_t> code_length(std::string_view bytes, size_t pos) const;
  void lookup(size_t len, uint32_t code, std::string& out, size_t max_bytes) const;
  void count_table_bytes();

  std::array<bool, 5> declared_{};                // by code length: any range of that length
  std::array<std::vector<uint64_t>, 3> covered_;  // lengths 1 and 2: one bit per code
  std::array<WideCodes, 2> wide_;                 // lengths 3 and 4
  std::array<std::vector<Entry>, 5> entries_;  // by code length, while the map is read
  std::array<std::vector<uint32_t>, 5> firsts_;  // by code length: the pieces' first codes, sorted
  std::array<std::vector<Piece>, 5> pieces_;
  std::vector<Target> targets_;
  std::string texts_;
  std::vector<uint32_t> ends_;
  size_t tables_bytes_ = 0;  // what all but the index of wide codes hold
};

}  // namespace mo::pdf
