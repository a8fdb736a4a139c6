#include "core/pdf/to_unicode.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/pdf/glyph_list.h"
#include "core/pdf/lexer.h"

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
  explicit Tokenizer(std::string_view s) : lexer_(s) {}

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

std::string utf8_of(const std::u32string& cps) {
  std::string out;
  for (char32_t c : cps) text::append_code_point(out, c);
  return out;
}

}  // namespace

void ToUnicodeMap::add(size_t len, uint32_t lo, uint32_t hi, Target target) {
  auto& pieces = pieces_[len];
  uint32_t index = static_cast<uint32_t>(targets_.size());
  targets_.push_back(std::move(target));

  // A later entry wins over the part of an earlier one it overlaps: cut the
  // earlier pieces around [lo, hi].
  auto it = pieces.lower_bound(lo);
  if (it != pieces.begin()) {
    auto prev = std::prev(it);
    if (prev->second.hi >= lo) {
      Piece left = prev->second;
      if (left.hi > hi) pieces.emplace(hi + 1, Piece{left.hi, left.src_lo, left.target});
      prev->second.hi = lo - 1;
    }
  }
  while (it != pieces.end() && it->first <= hi) {
    Piece p = it->second;
    it = pieces.erase(it);
    if (p.hi > hi) {
      pieces.emplace(hi + 1, p);
      break;
    }
  }
  pieces.emplace(lo, Piece{hi, lo, index});
}

std::optional<ToUnicodeMap> ToUnicodeMap::parse(std::string_view cmap) {
  ToUnicodeMap m;
  Tokenizer t(cmap);
  bool any = false;
  std::array<std::vector<Codespace>, 5> codespace;
  for (Token tok = t.next(); tok.type != Token::End; tok = t.next()) {
    if (tok.type != Token::Word) continue;
    if (tok.value == "begincodespacerange") {
      for (Token a = t.next(); a.type != Token::End && a.value != "endcodespacerange"; a = t.next()) {
        if (a.type != Token::Hex) continue;
        Token b = t.next();
        if (b.type != Token::Hex || a.value.size() != b.value.size() || a.value.empty() ||
            a.value.size() > 4) {
          if (b.value == "endcodespacerange") break;
          continue;
        }
        Codespace cs;
        for (size_t i = 0; i < a.value.size(); ++i) {
          cs.lo[i] = static_cast<uint8_t>(a.value[i]);
          cs.hi[i] = static_cast<uint8_t>(b.value[i]);
        }
        codespace[a.value.size()].push_back(cs);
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
          target.base = utf16be_text(b.value);
        } else if (b.type == Token::Name) {
          auto text = glyph_name_text(b.value);
          if (!text) continue;
          target.array = true;
          target.texts = std::move(*text);
          target.ends.push_back(static_cast<uint32_t>(target.texts.size()));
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
          target.base = utf16be_text(c.value);
        } else if (c.type == Token::ArrayOpen) {
          // One text per code of the range: items past its last code are
          // read through but not kept.
          target.array = true;
          uint64_t room = valid ? uint64_t{*hi} - *lo + 1 : 0;
          for (Token item = t.next(); item.type != Token::End && item.type != Token::ArrayClose;
               item = t.next()) {
            if (target.ends.size() >= room) continue;
            if (item.type == Token::Hex) {
              target.texts += utf8_of(utf16be_text(item.value));
            } else if (item.type == Token::Name) {
              target.texts += glyph_name_text(item.value).value_or("");
            }
            target.ends.push_back(static_cast<uint32_t>(target.texts.size()));
          }
          // Codes whose texts are empty up to the end need no entry.
          while (!target.ends.empty() &&
                 target.ends.back() == (target.ends.size() > 1 ? target.ends[target.ends.size() - 2] : 0)) {
            target.ends.pop_back();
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
  m.index_codespace(std::move(codespace));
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

ToUnicodeMap::RangeSet::RangeSet(size_t len, std::vector<Codespace> ranges) : len_(len) {
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  words_ = (ranges.size() + 63) / 64;
  // Cells: a byte's values cut where some range's bounds begin or end.
  size_t cells = 0;
  std::array<std::vector<uint16_t>, 4> firsts;  // per byte: the first value of each cell
  for (size_t i = 0; i < len; ++i) {
    std::array<bool, 257> cut{};
    cut[0] = true;
    for (const Codespace& cs : ranges) cut[cs.lo[i]] = cut[cs.hi[i] + 1] = true;
    uint16_t cell = 0;
    for (size_t v = 0; v < 256; ++v) {
      if (cut[v]) {
        cell = static_cast<uint16_t>(cells++);
        firsts[i].push_back(static_cast<uint16_t>(v));
      }
      cell_[i][v] = cell;
    }
  }
  bits_.assign(cells * words_, 0);
  // Each byte swept once over its cells: a range's bit is on from the cell
  // of its low bound through the cell of its high bound.
  std::vector<uint64_t> on(words_, 0);
  for (size_t i = 0; i < len; ++i) {
    std::vector<std::vector<uint32_t>> starts(257), stops(257);
    for (size_t k = 0; k < ranges.size(); ++k) {
      starts[ranges[k].lo[i]].push_back(static_cast<uint32_t>(k));
      stops[ranges[k].hi[i] + 1].push_back(static_cast<uint32_t>(k));
    }
    std::fill(on.begin(), on.end(), 0);
    for (uint16_t first : firsts[i]) {
      for (uint32_t k : stops[first]) on[k >> 6] &= ~(uint64_t{1} << (k & 63));
      for (uint32_t k : starts[first]) on[k >> 6] |= uint64_t{1} << (k & 63);
      std::copy(on.begin(), on.end(), bits_.begin() + static_cast<ptrdiff_t>(cell_[i][first] * words_));
    }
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

bool ToUnicodeMap::RangeSet::contains(std::string_view code) const {
  std::array<const uint64_t*, 4> rows{};
  size_t from = 0, to = words_;  // the words to test: [from, to)
  for (size_t i = 0; i < len_; ++i) {
    size_t cell = cell_[i][static_cast<uint8_t>(code[i])];
    rows[i] = bits_.data() + cell * words_;
    from = std::max<size_t>(from, spans_[cell].first);
    to = std::min<size_t>(to, size_t{spans_[cell].second} + 1);
  }
  for (size_t w = from; w < to; ++w) {
    uint64_t all = rows[0][w] & rows[1][w] & rows[2][w];
    if (len_ == 4) all &= rows[3][w];
    if (all) return true;
  }
  return false;
}

void ToUnicodeMap::index_codespace(std::array<std::vector<Codespace>, 5> ranges) {
  for (size_t len = 1; len <= 4; ++len) {
    declared_[len] = !ranges[len].empty();
    // A range with a byte whose bounds are the wrong way round holds no code.
    std::erase_if(ranges[len], [len](const Codespace& cs) {
      for (size_t i = 0; i < len; ++i) {
        if (cs.lo[i] > cs.hi[i]) return true;
      }
      return false;
    });
  }

  if (declared_[1]) {
    std::array<int32_t, 257> diff{};
    for (const Codespace& cs : ranges[1]) {
      ++diff[cs.lo[0]];
      --diff[cs.hi[0] + 1];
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
    for (const Codespace& cs : ranges[2]) pairs.add(cs.lo[0], cs.hi[0], cs.lo[1], cs.hi[1], 1);
    covered_[2].assign(65536 / 64, 0);
    pairs.write(covered_[2], 0);
  }
  for (size_t len = 3; len <= 4; ++len) {
    if (declared_[len]) wide_[len - 3] = RangeSet(len, std::move(ranges[len]));
  }
}

bool ToUnicodeMap::in_codespace(size_t len, std::string_view code) const {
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
    if (declared_[len] && in_codespace(len, bytes.substr(pos, len))) return len;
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
  const auto& pieces = pieces_[len];
  auto it = pieces.upper_bound(code);
  if (it == pieces.begin()) return;
  --it;
  const Piece& p = it->second;
  if (code > p.hi) return;
  uint32_t offset = code - p.src_lo;
  const Target& t = targets_[p.target];
  if (t.array) {
    if (offset < t.ends.size()) {
      uint32_t begin = offset == 0 ? 0 : t.ends[offset - 1];
      text::append_utf8_up_to(out, std::string_view(t.texts).substr(begin, t.ends[offset] - begin), max_bytes);
    }
    return;
  }
  if (t.base.empty()) return;
  for (size_t i = 0; i + 1 < t.base.size(); ++i) {
    if (out.size() >= max_bytes) return;
    text::append_code_point(out, t.base[i]);
  }
  if (out.size() >= max_bytes) return;
  // Along a range, the last character of the text counts up with the code.
  uint64_t last = static_cast<uint64_t>(t.base.back()) + offset;
  text::append_code_point(out, last > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(last));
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
