#include "core/pdf/to_unicode.h"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <utility>

#include "core/base/text.h"
#include "core/pdf/glyph_list.h"
#include "core/pdf/lexer.h"
#include "core/pdf/number.h"

namespace mo::pdf {
namespace {

// The few PostScript tokens a CMap is written in, as the content lexer
// reads them.
struct Token {
  enum Type { End, Hex, Name, Word, ArrayOpen, ArrayClose, Other } type = End;
  std::string value;  // Hex: the decoded bytes; Name: without '/'; Word: the keyword
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s), lexer_(s) {}

  // Two hexadecimal strings of one to four bytes each, of the same length,
  // written in digits only (white space between them and before): their
  // bytes in `low` and `high`, and that length. 0, having read nothing,
  // for anything else, which next() then reads as it reads all tokens: a
  // map near the cap on its size is half a million such pairs.
  size_t hex_pair(std::array<uint8_t, 8>& low_high) {
    size_t at = lexer_.position();
    auto read = [&](size_t first) -> size_t {
      while (at < s_.size() && Lexer::is_space(s_[at])) ++at;
      if (at >= s_.size() || s_[at] != '<') return 0;
      size_t digits = 0;
      for (++at; at < s_.size() && s_[at] != '>'; ++at, ++digits) {
        int v = text::hex_digit_value(s_[at]);
        if (v < 0 || digits == 8) return 0;
        uint8_t& byte = low_high[first + digits / 2];
        byte = digits % 2 ? static_cast<uint8_t>(byte | v) : static_cast<uint8_t>(v << 4);
      }
      if (at >= s_.size() || digits == 0 || digits % 2) return 0;
      ++at;
      return digits / 2;
    };
    const size_t len = read(0);
    if (len == 0 || read(4) != len) return 0;
    lexer_.seek(at);
    return len;
  }

  Token next() {
    switch (lexer_.next()) {
      case Tok::End: return {Token::End, {}};
      case Tok::String:
        // Literal strings stand in no entry a map reads.
        return lexer_.hex() ? Token{Token::Hex, lexer_.value()} : Token{Token::Other, {}};
      case Tok::Name: return {Token::Name, lexer_.value()};
      case Tok::ArrayOpen: return {Token::ArrayOpen, {}};
      case Tok::ArrayClose: return {Token::ArrayClose, {}};
      case Tok::Integer:
      case Tok::Real:
      case Tok::Bool:
      case Tok::Null:
      case Tok::Keyword: return {Token::Word, std::string(lexer_.text())};
      default: return {Token::Other, {}};
    }
  }

 private:
  std::string_view s_;
  Lexer lexer_;
};

std::optional<uint32_t> code_value(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 4) return std::nullopt;
  uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// A destination string is UTF-16BE; a lone byte is taken as its own code.
std::u32string utf16be_text(std::string_view bytes) {
  std::u32string out;
  if (bytes.size() == 1) {
    out.push_back(static_cast<unsigned char>(bytes[0]));
    return out;
  }
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                 static_cast<unsigned char>(bytes[i + 1]));
  };
  size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t low = unit(2 * i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    out.push_back(u);  // a lone surrogate is written as U+FFFD
  }
  return out;
}

// Gives back the room a buffer was given beyond what it holds, where that
// is much: copying it costs as much as the room saves otherwise.
template <class Buffer>
void fit(Buffer& buffer) {
  if (buffer.capacity() > buffer.size() + buffer.size() / 4 + 64) buffer.shrink_to_fit();
}

// How many codespace ranges and how many bfchar and bfrange entries the
// map's blocks say they hold, all told, each no more than its text can
// hold (eight characters an entry), in one pass over the text. Room for
// them is made once: growing by copies would hold a large map's entries
// twice at the last copy, and making room block by block copies them all
// at each of a map's blocks, which CMaps write 100 entries at most.
struct Declared {
  size_t ranges = 0;
  size_t entries = 0;
};

Declared declared_entries(std::string_view cmap) {
  constexpr std::string_view kBegin = "begin";
  const uint64_t most = cmap.size() / 8;
  uint64_t ranges = 0, entries = 0;
  for (size_t at = cmap.find(kBegin); at != std::string_view::npos; at = cmap.find(kBegin, at + kBegin.size())) {
    std::string_view rest = cmap.substr(at + kBegin.size());
    uint64_t* count = rest.starts_with("codespacerange")                              ? &ranges
                      : rest.starts_with("bfchar") || rest.starts_with("bfrange") ? &entries
                                                                                       : nullptr;
    if (!count || *count >= most) continue;
    size_t end = at;
    while (end > 0 && Lexer::is_space(cmap[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && cmap[begin - 1] >= '0' && cmap[begin - 1] <= '9') --begin;
    if (auto n = parse_number<uint64_t>(cmap.substr(begin, end - begin))) *count += std::min(*n, most);
  }
  return {static_cast<size_t>(std::min(ranges, most)), static_cast<size_t>(std::min(entries, most))};
}

std::string utf8_of(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) text::append_code_point(out, c);
  return out;
}

}  // namespace

void ToUnicodeMap::add(size_t len, uint32_t lo, uint32_t hi, Target target) {
  // Room for as many pieces as the map declares entries: a map has
  // entries of one length, mostly.
  if (entries_[len].capacity() == 0) entries_[len].reserve(targets_.capacity());
  entries_[len].push_back({lo, hi, lo, static_cast<uint32_t>(targets_.size())});
  targets_.push_back(target);
}

void ToUnicodeMap::cut_overlaps() {
  for (size_t len = 0; len < entries_.size(); ++len) {
    std::vector<Entry>& entries = entries_[len];
    bool apart = true;
    for (size_t i = 1; i < entries.size() && apart; ++i) apart = entries[i].lo > entries[i - 1].hi;
    if (!apart) {
      // Entries out of order, or overlapping: in the order given, a later
      // entry wins over the part of an earlier one it overlaps, which is
      // cut around it. Producers write entries in order, so this is rare.
      std::map<uint32_t, Entry> cut;
      for (const Entry& entry : entries) {
        const uint32_t lo = entry.lo, hi = entry.hi;
        auto it = cut.lower_bound(lo);
        if (it != cut.begin()) {
          auto prev = std::prev(it);
          if (prev->second.hi >= lo) {
            Entry left = prev->second;
            if (left.hi > hi) cut.emplace(hi + 1, Entry{hi + 1, left.hi, left.src_lo, left.target});
            prev->second.hi = lo - 1;
          }
        }
        while (it != cut.end() && it->first <= hi) {
          Entry p = it->second;
          it = cut.erase(it);
          if (p.hi > hi) {
            p.lo = hi + 1;
            cut.emplace(hi + 1, p);
            break;
          }
        }
        cut.emplace(lo, entry);
      }
      entries.clear();
      for (const auto& kept : cut) entries.push_back(kept.second);
    }
    firsts_[len].reserve(entries.size());
    pieces_[len].reserve(entries.size());
    for (const Entry& e : entries) {
      firsts_[len].push_back(e.lo);
      pieces_[len].push_back({e.hi, e.src_lo, e.target});
    }
    std::vector<Entry>().swap(entries);
  }
}

const ToUnicodeMap::Piece* ToUnicodeMap::piece_of(size_t len, uint32_t code) const {
  const std::vector<uint32_t>& firsts = firsts_[len];
  if (firsts.empty() || code < firsts[0]) return nullptr;
  // The last piece whose first code is at most `code`.
  const uint32_t* at = firsts.data();
  for (size_t n = firsts.size(); n > 1;) {
    const size_t half = n / 2;
    at = at[half] <= code ? at + half : at;
    n -= half;
  }
  const Piece& p = pieces_[len][static_cast<size_t>(at - firsts.data())];
  return code <= p.hi ? &p : nullptr;
}

std::optional<ToUnicodeMap> ToUnicodeMap::parse(std::string_view cmap) { return parse(cmap, nullptr); }

std::optional<ToUnicodeMap> ToUnicodeMap::parse_and_release(std::string&& cmap) { return parse(cmap, &cmap); }

std::optional<ToUnicodeMap> ToUnicodeMap::parse(std::string_view cmap, std::string* owner) {
  ToUnicodeMap m;
  Tokenizer t(cmap);
  bool any = false;
  std::array<std::vector<Codespace>, 5> codespace;
  const Declared declared = declared_entries(cmap);
  m.targets_.reserve(declared.entries);
  for (Token tok = t.next(); tok.type != Token::End; tok = t.next()) {
    if (tok.type != Token::Word) continue;
    if (tok.value == "begincodespacerange") {
      for (;;) {
        Codespace cs{};
        size_t len = t.hex_pair(cs.bytes);
        if (len == 0) {
          cs = Codespace{};
          Token a = t.next();
          if (a.type == Token::End || a.value == "endcodespacerange") break;
          if (a.type != Token::Hex) continue;
          Token b = t.next();
          if (b.type != Token::Hex || a.value.size() != b.value.size() || a.value.empty() ||
              a.value.size() > 4) {
            if (b.value == "endcodespacerange") break;
            continue;
          }
          len = a.value.size();
          for (size_t i = 0; i < len; ++i) {
            cs[i] = static_cast<uint8_t>(a.value[i]);
            cs[4 + i] = static_cast<uint8_t>(b.value[i]);
          }
        }
        auto& ranges = codespace[len];
        if (ranges.capacity() == 0) ranges.reserve(declared.ranges);
        ranges.push_back(cs);
      }
    } else if (tok.value == "beginbfchar") {
      for (Token a = t.next(); a.type != Token::End && a.value != "endbfchar"; a = t.next()) {
        if (a.type != Token::Hex) continue;
        Token b = t.next();
        auto code = code_value(a.value);
        if (!code) {
          if (b.value == "endbfchar") break;
          continue;
        }
        Target target;
        if (b.type == Token::Hex) {
          target = m.string_target(b.value);
        } else if (b.type == Token::Name) {
          auto text = glyph_name_text(b.value);
          if (!text) continue;
          target = m.array_target();
          m.texts_ += *text;
          m.ends_.push_back(static_cast<uint32_t>(m.texts_.size()));
          target.count = 1;
        } else {
          if (b.value == "endbfchar") break;
          continue;
        }
        m.add(a.value.size(), *code, *code, std::move(target));
        any = true;
      }
    } else if (tok.value == "beginbfrange") {
      for (Token a = t.next(); a.type != Token::End && a.value != "endbfrange"; a = t.next()) {
        if (a.type != Token::Hex) continue;
        Token b = t.next();
        if (b.type != Token::Hex) {
          if (b.value == "endbfrange") break;
          continue;
        }
        Token c = t.next();
        auto lo = code_value(a.value);
        auto hi = code_value(b.value);
        bool valid = lo && hi && a.value.size() == b.value.size() && *lo <= *hi;
        Target target;
        if (c.type == Token::Hex) {
          target = m.string_target(c.value);
        } else if (c.type == Token::ArrayOpen) {
          // One text per code of the range: items past its last code are
          // read through but not kept.
          target = m.array_target();
          uint64_t room = valid ? uint64_t{*hi} - *lo + 1 : 0;
          for (Token item = t.next(); item.type != Token::End && item.type != Token::ArrayClose;
               item = t.next()) {
            if (target.count >= room) continue;
            if (item.type == Token::Hex) {
              m.texts_ += utf8_of(utf16be_text(item.value));
            } else if (item.type == Token::Name) {
              m.texts_ += glyph_name_text(item.value).value_or("");
            }
            m.ends_.push_back(static_cast<uint32_t>(m.texts_.size()));
            ++target.count;
          }
          // Codes whose texts are empty up to the end need no entry.
          while (target.count > 0 &&
                 m.ends_.back() == (target.count > 1 ? m.ends_[m.ends_.size() - 2] : target.text)) {
            m.ends_.pop_back();
            --target.count;
          }
        } else {
          if (c.value == "endbfrange") break;
          continue;
        }
        if (!valid) continue;
        m.add(a.value.size(), *lo, *hi, std::move(target));
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  // What the entries say is read: the text goes before the index is built,
  // so that a map near the cap never holds both.
  if (owner) std::string().swap(*owner);
  m.cut_overlaps();
  fit(m.targets_);
  fit(m.texts_);
  fit(m.ends_);
  m.index_codespace(std::move(codespace));
  m.count_table_bytes();
  return m;
}

namespace {

bool bit(const std::vector<uint64_t>& bits, size_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }

// Which cells of a 256 by 256 grid of byte pairs a set of rectangles
// covers, counted through a table of differences: each rectangle costs
// four additions however large it is, and reading the cells one pass.
class PairCoverage {
 public:
  PairCoverage() : diff_(kSide * kSide, 0) {}

  void add(uint8_t lo0, uint8_t hi0, uint8_t lo1, uint8_t hi1, int32_t count) {
    diff_[lo0 * kSide + lo1] += count;
    diff_[lo0 * kSide + hi1 + 1] -= count;
    diff_[(hi0 + 1) * kSide + lo1] -= count;
    diff_[(hi0 + 1) * kSide + hi1 + 1] += count;
  }

  // Sets the bit of every covered pair (b0 << 8 | b1), from bit `offset` on.
  void write(std::vector<uint64_t>& bits, size_t offset) const {
    std::array<int32_t, 256> column{};
    for (size_t i = 0; i < 256; ++i) {
      int32_t row = 0;
      for (size_t j = 0; j < 256; ++j) {
        row += diff_[i * kSide + j];
        column[j] += row;
        if (column[j] > 0) {
          size_t at = offset + (i << 8) + j;
          bits[at >> 6] |= uint64_t{1} << (at & 63);
        }
      }
    }
  }

 private:
  static constexpr size_t kSide = 257;
  std::vector<int32_t> diff_;
};

}  // namespace

namespace {

// Tables kept once however often they recur: each is a run of words, and
// equal runs get one number.
template <class Word>
class Interned {
 public:
  explicit Interned(std::vector<Word>& store, size_t width) : store_(store), width_(width) {}

  uint32_t add(const std::vector<Word>& run) {
    size_t hash = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(run.data()), run.size() * sizeof(Word)));
    auto& ids = ids_[hash];
    for (uint32_t id : ids) {
      if (std::equal(run.begin(), run.end(), store_.begin() + static_cast<ptrdiff_t>(id * width_))) return id;
    }
    auto id = static_cast<uint32_t>(store_.size() / width_);
    store_.insert(store_.end(), run.begin(), run.end());
    ids.push_back(id);
    return id;
  }

 private:
  std::vector<Word>& store_;
  size_t width_;
  std::unordered_map<size_t, std::vector<uint32_t>> ids_;
};

// A node of the four-byte tree of at most kLeaf ranges is a leaf; a larger
// one is cut by a sample of about kCutSample of them. Each half of a node
// holds an eighth of its ranges at least, so 2^32 ranges would make a tree
// no deeper than kMaxDepth.
constexpr size_t kLeaf = 16;
constexpr size_t kCutSample = 256;
constexpr size_t kSmallNode = 64;
constexpr size_t kMaxDepth = 170;

}  // namespace

ToUnicodeMap::WideCodes::WideCodes(size_t len, std::vector<Codespace> ranges) : len_(len) {
  if (ranges.empty()) return;
  // Repeats are kept: a repeated range costs its bytes, no more reads (a
  // test that finds a range stops there, and a box that does not hold a
  // code passes over all its copies), where finding repeats in half a
  // million ranges cost more than building the index.
  if (ranges.size() > kFewRanges && len == 4) {
    build_tree(std::move(ranges));
    return;
  }
  cut_cells(ranges);
  if (ranges.size() > kFewRanges) {
    grid_cells_ = 1;
    for (size_t i = 0; i < len; ++i) grid_cells_ *= uint64_t{cell_[i][255]} + 1;
    if (grid_cells_ <= kGridCellsPerRange * ranges.size()) {
      build_grid(ranges);
      return;
    }
    later_ = ranges;
  }
  build_bits(std::move(ranges));
}

ToUnicodeMap::WideCodes::WideCodes(GridNow, std::vector<Codespace> ranges) : len_(3) {
  cut_cells(ranges);
  build_grid(ranges);
}

// Cells: a byte's values cut where some range's bounds begin or end.
void ToUnicodeMap::WideCodes::cut_cells(const std::vector<Codespace>& ranges) {
  for (size_t i = 0; i < len_; ++i) {
    std::array<bool, 257> cut{};
    for (const Codespace& cs : ranges) cut[cs[i]] = cut[cs[4 + i] + 1] = true;
    uint16_t cell = 0;
    for (size_t v = 0; v < 256; ++v) {
      if (v > 0 && cut[v]) ++cell;
      cell_[i][v] = cell;
    }
  }
}

void ToUnicodeMap::WideCodes::build_bits(std::vector<Codespace> ranges) {
  form_ = Form::Bits;
  words_ = (ranges.size() + 63) / 64;
  std::array<size_t, 4> first_cell{};  // cells are numbered over all bytes
  size_t cells = 0;
  for (size_t i = 0; i < len_; ++i) {
    first_cell[i] = cells;
    cells += size_t{cell_[i][255]} + 1;
  }
  bits_.assign(cells * words_, 0);
  // Each byte swept once over its values: a range's bit is on from the cell
  // of its low bound through the cell of its high bound.
  std::vector<uint64_t> on(words_, 0);
  for (size_t i = 0; i < len_; ++i) {
    std::vector<std::vector<uint32_t>> starts(257), stops(257);
    for (size_t k = 0; k < ranges.size(); ++k) {
      starts[ranges[k][i]].push_back(static_cast<uint32_t>(k));
      stops[ranges[k][4 + i] + 1].push_back(static_cast<uint32_t>(k));
    }
    std::fill(on.begin(), on.end(), 0);
    for (size_t v = 0; v < 256; ++v) {
      for (uint32_t k : stops[v]) on[k >> 6] &= ~(uint64_t{1} << (k & 63));
      for (uint32_t k : starts[v]) on[k >> 6] |= uint64_t{1} << (k & 63);
      size_t cell = first_cell[i] + cell_[i][v];
      std::copy(on.begin(), on.end(), bits_.begin() + static_cast<ptrdiff_t>(cell * words_));
    }
    // From here on a value names its cell among all bytes' cells.
    for (auto& c : cell_[i]) c = static_cast<uint16_t>(c + first_cell[i]);
  }
  spans_.assign(cells, {1, 0});
  for (size_t c = 0; c < cells; ++c) {
    const uint64_t* row = bits_.data() + c * words_;
    for (size_t w = 0; w < words_; ++w) {
      if (!row[w]) continue;
      if (spans_[c].first > spans_[c].second) spans_[c].first = static_cast<uint32_t>(w);
      spans_[c].second = static_cast<uint32_t>(w);
    }
  }
}

void ToUnicodeMap::WideCodes::build_grid(const std::vector<Codespace>& ranges) {
  form_ = Form::Grid;
  const size_t n0 = size_t{cell_[0][255]} + 1, n1 = size_t{cell_[1][255]} + 1, n2 = size_t{cell_[2][255]} + 1;
  second_cells_ = n1;
  row_words_ = (n2 + 63) / 64;
  // The ranges that begin and end at each first-byte cell.
  std::vector<std::vector<uint32_t>> starts(n0 + 1), stops(n0 + 1);
  for (size_t k = 0; k < ranges.size(); ++k) {
    starts[cell_[0][ranges[k][0]]].push_back(static_cast<uint32_t>(k));
    stops[cell_[0][ranges[k][4 + 0]] + 1].push_back(static_cast<uint32_t>(k));
  }
  // Over the cells of the second and third bytes, a table of differences:
  // each range costs four additions however many cells it covers.
  const size_t side = n2 + 1;
  std::vector<int32_t> diff((n1 + 1) * side, 0);
  auto add = [&](const Codespace& cs, int32_t count) {
    size_t a = cell_[1][cs[1]], b = size_t{cell_[1][cs[4 + 1]]} + 1;
    size_t c = cell_[2][cs[2]], e = size_t{cell_[2][cs[4 + 2]]} + 1;
    diff[a * side + c] += count;
    diff[a * side + e] -= count;
    diff[b * side + c] -= count;
    diff[b * side + e] += count;
  };
  Interned<uint64_t> rows(rows_, row_words_);
  Interned<uint32_t> slices(rows_of_, n1);
  std::vector<int32_t> column(n2);
  std::vector<uint64_t> row(row_words_), last_row(row_words_);
  std::vector<uint32_t> slice(n1), last_slice(n1);
  slice_of_.resize(n0);
  for (size_t c0 = 0; c0 < n0; ++c0) {
    for (uint32_t k : stops[c0]) add(ranges[k], -1);
    for (uint32_t k : starts[c0]) add(ranges[k], 1);
    std::fill(column.begin(), column.end(), 0);
    for (size_t i = 0; i < n1; ++i) {
      std::fill(row.begin(), row.end(), 0);
      int32_t across = 0;
      for (size_t j = 0; j < n2; ++j) {
        across += diff[i * side + j];
        column[j] += across;
        if (column[j] > 0) row[j >> 6] |= uint64_t{1} << (j & 63);
      }
      // Rows mostly repeat the one before: that costs no look-up.
      slice[i] = i > 0 && row == last_row ? slice[i - 1] : rows.add(row);
      last_row.swap(row);
    }
    slice_of_[c0] = c0 > 0 && slice == last_slice ? slice_of_[c0 - 1] : slices.add(slice);
    last_slice = slice;
  }
}

void ToUnicodeMap::WideCodes::build_tree(std::vector<Codespace> ranges) {
  form_ = Form::Tree;
  boxes_ = std::move(ranges);
  boxes_.shrink_to_fit();  // read with room to grow; the map's text is gone by now
  reads_left_ = std::max<uint64_t>(kLeastReads, kReadsPerRange * boxes_.size());
  reads_per_code_ = 2 * std::bit_width(boxes_.size());
  nodes_.push_back({{}, {}, 0, static_cast<uint32_t>(boxes_.size()), 0});
  std::vector<uint32_t> todo{0};
  while (!todo.empty()) {
    uint32_t at = todo.back();
    todo.pop_back();
    if (auto halves = split(at)) todo.insert(todo.end(), {*halves, *halves + 1});
  }
  nodes_.shrink_to_fit();
  // Bounding boxes from the leaves up (a node's halves come after it), and
  // per node the range that holds the most codes, tried before its halves:
  // where ranges overlap much, a code in one of them is mostly in it.
  auto codes_in = [&](const Bounds& b) {
    uint64_t codes = 1;
    for (size_t i = 0; i < len_; ++i) codes *= uint64_t{b[4 + i]} - b[i] + 1;
    return codes;
  };
  for (size_t at = nodes_.size(); at-- > 0;) {
    Node& node = nodes_[at];
    std::array<const Bounds*, kLeaf> parts{};
    size_t count = 0;
    const Bounds* widest = nullptr;
    if (node.left == 0) {
      for (size_t k = node.begin; k < node.end; ++k) parts[count++] = &boxes_[k];
    } else {
      parts = {&nodes_[node.left].hull, &nodes_[node.left + 1].hull};
      count = 2;
    }
    if (node.left == 0) {
      for (size_t p = 0; p < count; ++p) {
        if (!widest || codes_in(*parts[p]) > codes_in(*widest)) widest = parts[p];
      }
    } else {
      const Bounds& a = nodes_[node.left].widest;
      const Bounds& b = nodes_[node.left + 1].widest;
      widest = codes_in(a) >= codes_in(b) ? &a : &b;
    }
    node.widest = *widest;
    for (size_t i = 0; i < 4; ++i) node.hull[i] = 255, node.hull[4 + i] = 0;
    for (size_t p = 0; p < count; ++p) {
      for (size_t i = 0; i < len_; ++i) {
        node.hull[i] = std::min(node.hull[i], (*parts[p])[i]);
        node.hull[4 + i] = std::max(node.hull[4 + i], (*parts[p])[4 + i]);
      }
    }
  }
}

// Gives node `at` its halves unless it is a leaf, and returns where they are.
std::optional<uint32_t> ToUnicodeMap::WideCodes::split(uint32_t at) {
  const uint32_t begin = nodes_[at].begin, end = nodes_[at].end;
  const size_t n = end - begin;
  if (n <= kLeaf) return std::nullopt;
  // Ranges go to one half or the other by one of their bounds, below or
  // above a value, chosen so that the halves' boxes hold the fewest codes
  // times their ranges as that byte tells it: the less a box holds beyond
  // its ranges, the fewer tests lead into it. Each half keeps an eighth of
  // the ranges at least, so the tree stays shallow; where no cut helps,
  // the ranges are halved by the bound that spreads most, as they are in
  // a node of at most kSmallNode ranges, too few for judging cuts to pay.
  // A large node is judged on a sample of its ranges.
  const size_t stride = std::max<size_t>(1, n / kCutSample);
  Bounds low, high;
  low.bytes.fill(255);
  high.bytes.fill(0);
  for (size_t k = begin; k < end; k += stride) {
    for (size_t c = 0; c < 8; ++c) {
      low[c] = std::min(low[c], boxes_[k][c]);
      high[c] = std::max(high[c], boxes_[k][c]);
    }
  }
  auto first = boxes_.begin() + begin, last = boxes_.begin() + end;
  const auto halves = static_cast<uint32_t>(nodes_.size());
  auto cut_at = [&](uint32_t middle) {
    nodes_[at].left = halves;
    nodes_.push_back({{}, {}, begin, middle, 0});
    nodes_.push_back({{}, {}, middle, end, 0});
    return halves;
  };
  // Ranges narrowest in different bytes go apart first: a code that all
  // but lies in many ranges lies outside each in the byte it is narrow in,
  // and only the box of ranges narrow in the same byte tells that at once.
  auto narrowest = [&](const Bounds& b) {
    size_t byte = 0;
    for (size_t i = 1; i < len_; ++i) {
      if (b[4 + i] - b[i] < b[4 + byte] - b[byte]) byte = i;
    }
    return byte;
  };
  {
    std::array<size_t, 4> count{};
    size_t sampled = 0;
    for (size_t k = begin; k < end; k += stride, ++sampled) ++count[narrowest(boxes_[k])];
    size_t left = 0, bytes_left = 0, fewer = 0;
    for (size_t i = 1; i < len_; ++i) {
      left += count[i - 1];
      size_t smaller = std::min(left, sampled - left);
      if (8 * smaller >= sampled && smaller > fewer) fewer = smaller, bytes_left = i;
    }
    if (bytes_left > 0) {
      auto middle = static_cast<uint32_t>(
          std::partition(first, last, [&](const Bounds& b) { return narrowest(b) < bytes_left; }) - boxes_.begin());
      if (8 * (middle - begin) >= n && 8 * (end - middle) >= n) return cut_at(middle);
    }
  }
  struct Cut {
    double cost = 0.95;  // of the halves, against the whole's
    size_t bound = 0;
    int value = -1;  // ranges whose bound is at most this go left
  } best;
  for (size_t c = 0; c < 8 && n > kSmallNode; ++c) {
    const size_t i = c & 3;
    if (i >= len_ || low[c] == high[c]) continue;
    // Per value of the bound: how many ranges, and the least and greatest
    // bound of their byte i.
    // (Only the values between the least and the greatest bound are read.)
    std::array<uint32_t, 256> count;
    std::array<uint8_t, 256> least, most;
    std::fill(count.begin() + low[c], count.begin() + high[c] + 1, 0);
    std::fill(least.begin() + low[c], least.begin() + high[c] + 1, 255);
    std::fill(most.begin() + low[c], most.begin() + high[c] + 1, 0);
    size_t sampled = 0;
    for (size_t k = begin; k < end; k += stride, ++sampled) {
      const Bounds& b = boxes_[k];
      ++count[b[c]];
      least[b[c]] = std::min(least[b[c]], b[i]);
      most[b[c]] = std::max(most[b[c]], b[4 + i]);
    }
    std::array<uint8_t, 257> right_least, right_most;
    right_least[high[c] + 1] = 255;
    right_most[high[c] + 1] = 0;
    for (int v = high[c]; v >= low[c]; --v) {
      right_least[v] = std::min(right_least[v + 1], least[v]);
      right_most[v] = std::max(right_most[v + 1], most[v]);
    }
    const double whole = static_cast<double>(sampled) * (high[4 + i] - low[i] + 1);
    size_t left = 0;
    uint8_t left_least = 255, left_most = 0;
    for (int v = low[c]; v < high[c]; ++v) {
      left += count[v];
      left_least = std::min(left_least, least[v]);
      left_most = std::max(left_most, most[v]);
      if (8 * left < sampled || 8 * (sampled - left) < sampled) continue;
      double cost = (static_cast<double>(left) * (left_most - left_least + 1) +
                     static_cast<double>(sampled - left) * (right_most[v + 1] - right_least[v + 1] + 1)) /
                    whole;
      if (cost < best.cost) best = {cost, c, v};
    }
  }
  uint32_t middle = begin;
  if (best.value >= 0) {
    middle = static_cast<uint32_t>(
        std::partition(first, last, [&](const Bounds& b) { return b[best.bound] <= best.value; }) - boxes_.begin());
  }
  if (8 * (middle - begin) < n || 8 * (end - middle) < n) {
    size_t spread = 0;
    for (size_t c = 1; c < 8; ++c) {
      if ((c & 3) < len_ && high[c] - low[c] > high[spread] - low[spread]) spread = c;
    }
    middle = begin + static_cast<uint32_t>(n / 2);
    std::nth_element(first, boxes_.begin() + middle, last,
                     [spread](const Bounds& a, const Bounds& b) { return a[spread] < b[spread]; });
  }
  return cut_at(middle);
}

std::optional<bool> ToUnicodeMap::WideCodes::contains(std::string_view code) const {
  switch (form_) {
    case Form::Empty: return false;
    case Form::Bits: return bits_contain(code);
    case Form::Grid: return grid_contains(code);
    case Form::Tree: return tree_contains(code);
  }
  return false;
}

bool ToUnicodeMap::WideCodes::bits_contain(std::string_view code) const {
  if (grid_) return grid_->grid_contains(code);
  if (!later_.empty() && steps_ >= grid_cells_) {
    // Tests have read as much as the grid costs to build: it stands in
    // for the bits from here on.
    grid_ = std::unique_ptr<WideCodes>(new WideCodes(GridNow{}, std::move(later_)));
    later_ = {};
    bits_ = {};
    spans_ = {};
    return grid_->grid_contains(code);
  }
  std::array<const uint64_t*, 4> rows{};
  size_t from = 0, to = words_;  // the words to test: [from, to)
  for (size_t i = 0; i < len_; ++i) {
    size_t cell = cell_[i][static_cast<uint8_t>(code[i])];
    rows[i] = bits_.data() + cell * words_;
    from = std::max<size_t>(from, spans_[cell].first);
    to = std::min<size_t>(to, size_t{spans_[cell].second} + 1);
  }
  for (size_t w = from; w < to; ++w) {
    ++steps_;
    uint64_t all = rows[0][w] & rows[1][w] & rows[2][w];
    if (len_ == 4) all &= rows[3][w];
    if (all) return true;
  }
  return false;
}

bool ToUnicodeMap::WideCodes::grid_contains(std::string_view code) const {
  steps_ += 3;
  uint32_t slice = slice_of_[cell_[0][static_cast<uint8_t>(code[0])]];
  uint32_t row = rows_of_[slice * second_cells_ + cell_[1][static_cast<uint8_t>(code[1])]];
  size_t bit = cell_[2][static_cast<uint8_t>(code[2])];
  return (rows_[row * row_words_ + (bit >> 6)] >> (bit & 63)) & 1;
}

std::optional<bool> ToUnicodeMap::WideCodes::tree_contains(std::string_view code) const {
  ++steps_;
  if (out_of_reads_) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(code[i]);
  if (remembered_.empty()) remembered_.assign(kRemembered, 0);
  uint64_t& entry = remembered_[(value * uint64_t{0x9E3779B1} >> 20) % kRemembered];
  if ((entry & 1) && entry >> 2 == value) return (entry >> 1 & 1) != 0;
  reads_left_ += reads_per_code_;
  std::optional<bool> answer = descend(code);
  if (!answer) {
    out_of_reads_ = true;
    remembered_ = {};
    return std::nullopt;
  }
  entry = uint64_t{value} << 2 | uint64_t{*answer} << 1 | 1;
  return answer;
}

std::optional<bool> ToUnicodeMap::WideCodes::descend(std::string_view code) const {
  // One read of the tree, unless none are left.
  auto read = [&] {
    if (reads_left_ == 0) return false;
    --reads_left_;
    ++steps_;
    return true;
  };
  auto holds = [&](const Bounds& b) {
    for (size_t i = 0; i < len_; ++i) {
      auto v = static_cast<uint8_t>(code[i]);
      if (v < b[i] || v > b[4 + i]) return false;
    }
    return true;
  };
  // The nodes yet to look into: a node's halves in place of it, so never
  // more than the tree is deep.
  std::array<uint32_t, kMaxDepth + 1> todo;
  size_t top = 0;
  todo[top++] = 0;
  while (top > 0) {
    const Node& node = nodes_[todo[--top]];
    if (!read()) return std::nullopt;
    if (!holds(node.hull)) continue;
    if (holds(node.widest)) return true;
    if (node.left == 0) {
      for (size_t k = node.begin; k < node.end; ++k) {
        if (!read()) return std::nullopt;
        if (holds(boxes_[k])) return true;
      }
      continue;
    }
    todo[top++] = node.left + 1;
    todo[top++] = node.left;
  }
  return false;
}

size_t ToUnicodeMap::WideCodes::bytes() const {
  return sizeof(*this) + (grid_ ? grid_->bytes() : 0) + later_.capacity() * sizeof(Codespace) +
         bits_.capacity() * sizeof(uint64_t) + spans_.capacity() * sizeof(spans_[0]) +
         (slice_of_.capacity() + rows_of_.capacity()) * sizeof(uint32_t) + rows_.capacity() * sizeof(uint64_t) +
         boxes_.capacity() * sizeof(Bounds) + nodes_.capacity() * sizeof(Node) +
         remembered_.capacity() * sizeof(uint64_t);
}

void ToUnicodeMap::index_codespace(std::array<std::vector<Codespace>, 5> ranges) {
  for (size_t len = 1; len <= 4; ++len) {
    declared_[len] = !ranges[len].empty();
    // A range with a byte whose bounds are the wrong way round holds no code.
    std::erase_if(ranges[len], [len](const Codespace& cs) {
      for (size_t i = 0; i < len; ++i) {
        if (cs[i] > cs[4 + i]) return true;
      }
      return false;
    });
  }

  if (declared_[1]) {
    std::array<int32_t, 257> diff{};
    for (const Codespace& cs : ranges[1]) {
      ++diff[cs[0]];
      --diff[cs[4 + 0] + 1];
    }
    covered_[1].assign(4, 0);
    int32_t count = 0;
    for (size_t b = 0; b < 256; ++b) {
      count += diff[b];
      if (count > 0) covered_[1][b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
  if (declared_[2]) {
    PairCoverage pairs;
    for (const Codespace& cs : ranges[2]) pairs.add(cs[0], cs[4 + 0], cs[1], cs[4 + 1], 1);
    covered_[2].assign(65536 / 64, 0);
    pairs.write(covered_[2], 0);
  }
  for (size_t len = 3; len <= 4; ++len) {
    if (declared_[len]) wide_[len - 3] = WideCodes(len, std::move(ranges[len]));
  }
}

std::optional<bool> ToUnicodeMap::in_codespace(size_t len, std::string_view code) const {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(code[i]); };
  switch (len) {
    case 1: return bit(covered_[1], byte(0));
    case 2: return bit(covered_[2], (size_t{byte(0)} << 8) | byte(1));
    default: return wide_[len - 3].contains(code);
  }
}

std::optional<size_t> ToUnicodeMap::code_length(std::string_view bytes, size_t pos) const {
  bool declared = false;
  for (size_t len = 1; len <= 4; ++len) {
    if (declared_[len]) declared = true;
    if (pos + len > bytes.size()) break;
    if (!declared_[len]) continue;
    auto in = in_codespace(len, bytes.substr(pos, len));
    if (!in) return std::nullopt;  // the index cannot tell: the bytes are not split
    if (*in) return len;
  }
  if (declared) return std::nullopt;
  // No codespace: the codes are as long as the map's own entries.
  std::optional<size_t> only;
  for (size_t len = 1; len <= 4; ++len) {
    if (pieces_[len].empty()) continue;
    if (only) return std::nullopt;
    only = len;
  }
  if (only && pos + *only <= bytes.size()) return only;
  return std::nullopt;
}

void ToUnicodeMap::lookup(size_t len, uint32_t code, std::string& out, size_t max_bytes) const {
  const Piece* piece = piece_of(len, code);
  if (!piece) return;
  uint32_t offset = code - piece->src_lo;
  const Target& t = targets_[piece->target];
  const std::string_view texts = texts_;
  if (t.array) {
    if (offset < t.count) {
      uint32_t begin = offset == 0 ? t.text : ends_[t.last + offset - 1];
      text::append_utf8_up_to(out, texts.substr(begin, ends_[t.last + offset] - begin), max_bytes);
    }
    return;
  }
  if (t.last == kNoText) return;
  if (t.count > 0) text::append_utf8_up_to(out, texts.substr(t.text, t.count), max_bytes);
  if (out.size() >= max_bytes) return;
  // Along a range, the last character of the text counts up with the code.
  uint64_t last = uint64_t{t.last} + offset;
  text::append_code_point(out, last > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(last));
}

ToUnicodeMap::Target ToUnicodeMap::string_target(std::string_view utf16be) {
  std::u32string cps = utf16be_text(utf16be);
  Target t;
  t.text = static_cast<uint32_t>(texts_.size());
  if (cps.empty()) {
    t.last = kNoText;
    return t;
  }
  for (size_t i = 0; i + 1 < cps.size(); ++i) text::append_code_point(texts_, cps[i]);
  t.count = static_cast<uint32_t>(texts_.size() - t.text);
  t.last = cps.back();
  return t;
}

ToUnicodeMap::Target ToUnicodeMap::array_target() const {
  Target t;
  t.array = true;
  t.text = static_cast<uint32_t>(texts_.size());
  t.last = static_cast<uint32_t>(ends_.size());
  return t;
}

size_t ToUnicodeMap::codespace_bytes() const { return wide_[0].bytes() + wide_[1].bytes(); }

uint64_t ToUnicodeMap::codespace_steps() const { return wide_[0].steps() + wide_[1].steps(); }

size_t ToUnicodeMap::bytes() const { return tables_bytes_ + codespace_bytes(); }

void ToUnicodeMap::count_table_bytes() {
  size_t n = sizeof(*this) - sizeof(wide_);
  for (const auto& bits : covered_) n += bits.capacity() * sizeof(uint64_t);
  for (const auto& pieces : pieces_) n += pieces.capacity() * sizeof(Piece);
  for (const auto& firsts : firsts_) n += firsts.capacity() * sizeof(uint32_t);
  n += targets_.capacity() * sizeof(Target) + texts_.capacity() + ends_.capacity() * sizeof(uint32_t);
  tables_bytes_ = n;
}

bool ToUnicodeMap::decode(std::string_view bytes, std::string& out, size_t max_bytes) const {
  const size_t start = out.size();
  for (size_t pos = 0; pos < bytes.size();) {
    auto len = code_length(bytes, pos);
    if (!len) {
      out.resize(start);
      return false;
    }
    if (out.size() < max_bytes) lookup(*len, *code_value(bytes.substr(pos, *len)), out, max_bytes);
    pos += *len;
  }
  return true;
}

}  // namespace mo::pdf
