#include "core/pdf/to_unicode.h"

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
        m.codespace_[a.value.size()].push_back(cs);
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
          target.items.push_back(std::move(*text));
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
        Target target;
        if (c.type == Token::Hex) {
          target.base = utf16be_text(c.value);
        } else if (c.type == Token::ArrayOpen) {
          target.array = true;
          for (Token item = t.next(); item.type != Token::End && item.type != Token::ArrayClose;
               item = t.next()) {
            if (item.type == Token::Hex) {
              target.items.push_back(utf8_of(utf16be_text(item.value)));
            } else if (item.type == Token::Name) {
              target.items.push_back(glyph_name_text(item.value).value_or(""));
            } else {
              target.items.emplace_back();
            }
          }
        } else {
          if (c.value == "endbfrange") break;
          continue;
        }
        auto lo = code_value(a.value);
        auto hi = code_value(b.value);
        if (!lo || !hi || a.value.size() != b.value.size() || *lo > *hi) continue;
        m.add(a.value.size(), *lo, *hi, std::move(target));
        any = true;
      }
    }
  }
  if (!any) return std::nullopt;
  return m;
}

std::optional<size_t> ToUnicodeMap::code_length(std::string_view bytes, size_t pos) const {
  bool declared = false;
  for (size_t len = 1; len <= 4; ++len) {
    if (!codespace_[len].empty()) declared = true;
    if (pos + len > bytes.size()) break;
    for (const Codespace& cs : codespace_[len]) {
      bool inside = true;
      for (size_t i = 0; i < len && inside; ++i) {
        auto b = static_cast<uint8_t>(bytes[pos + i]);
        inside = b >= cs.lo[i] && b <= cs.hi[i];
      }
      if (inside) return len;
    }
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
    if (offset < t.items.size()) text::append_utf8_up_to(out, t.items[offset], max_bytes);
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
