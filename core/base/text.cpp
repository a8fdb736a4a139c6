// The helpers of text.h that need nothing but bytes (library mo_text, which
// the PDF helper links without ICU); those that need Unicode character data
// are in text_unicode.cpp.
#include "core/base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace mo::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size();
  // Checks the bound before reading, so a sequence cut off by the end of the text counts as
  // invalid.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // Below 90 the value would fit in three bytes, so this form is overlong.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // F4 90 80 80 would be U+110000, just past the last code point.
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Plain ASCII, eight bytes at a time, before any multi-byte sequence.
    uint64_t word;
    // The mask tests the top bit of all eight bytes at once, and memcpy allows any alignment. With
    // 20 ASCII bytes, two rounds reach 16 and the last four go singly below.
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    // A text whose length is a multiple of 8 can end inside the loop above, and s[i] would then
    // lie past the end.
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t l = utf8_seq_len(s, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t l = utf8_seq_len(s, i);
    if (l == 0) {
      out.append("\xEF\xBF\xBD");
      // Skipping just one byte keeps whatever valid text follows: E2 82 41 becomes two replacement
      // characters and then "A".
      ++i;
    } else {
      out.append(s.substr(i, l));
      i += l;
    }
  }
  return out;
}

// Returns the byte offset after `n` characters, or the whole size if there are fewer. An invalid
// byte counts as one character, as in utf8_char_count().
size_t utf8_prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t l = utf8_seq_len(s, i);
    i += l == 0 ? 1 : l;
  }
  return i;
}

std::string utf8_take_chars(std::string_view s, size_t n) {
  return std::string(s.substr(0, utf8_prefix_bytes(s, n)));
}

std::string_view utf8_cut_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Moves back to the start of the character that straddles the limit. For "aé" (61 C3 A9) and a
  // limit of 2, s[2] is a continuation byte, so the cut falls at 1 and leaves "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

size_t utf8_char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t l = utf8_seq_len(s, i);
    i += l == 0 ? 1 : l;
  }
  return count;
}

NameParts split_extension(std::string_view name, size_t max_ext_bytes) {
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension. The limit includes the dot: 5 admits
  // ".html" but not ".xhtml".
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > max_ext_bytes)
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Empty parts are kept, so n separators give n + 1 parts: "a,,b" split at "," gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t sep = s.find_first_of(separators, pos);
    if (sep == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, sep - pos));
    pos = sep + 1;
  }
}

void append_code_point(std::string& out, uint32_t cp) {
  // Surrogates and values past the last code point have no UTF-8 form, so U+FFFD is written for
  // them.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 2, 02 and 2C, which gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A Latin-1 byte equals its code point, so bytes from 80 up grow to two. The limit is checked
// before each character, so the last one may pass it by a byte.
void append_latin1(std::string& out, std::string_view bytes, size_t max_bytes) {
  for (char c : bytes) {
    if (out.size() >= max_bytes) return;
    append_code_point(out, static_cast<unsigned char>(c));
  }
}

void append_utf8_up_to(std::string& out, std::string_view piece, size_t max_bytes) {
  if (out.size() >= max_bytes) return;
  size_t room = max_bytes - out.size();
  // Unlike utf8_cut_bytes(), this moves forward and keeps the straddling character whole, so `out`
  // may end slightly over the limit: "aé!" with room for 2 adds the 3 bytes of "aé".
  if (piece.size() > room) {
    size_t cut = room;
    while (cut < piece.size() && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) ++cut;
    piece = piece.substr(0, cut);
  }
  out.append(piece);
}

// Bytes outside A-Z stay as they are, so UTF-8 sequences survive and the locale has no say.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::optional<uint64_t> parse_u64_strict(std::string_view s) {
  // from_chars accepts no plus sign, so one is removed here; a second sign then fails the digit
  // check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one too many and gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64_strict(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Read unsigned, because the magnitude of the smallest int64_t, 9223372036854775808, does not
  // fit in an int64_t.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (mag > kMax) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  if (mag > kMax + 1) return std::nullopt;
  // Handled apart, since this magnitude cannot be negated as an int64_t without overflow.
  if (mag == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(mag);
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of `b` tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  // Taking away a negative number can only overflow upwards, so the ends are swapped compared with
  // sat_add().
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
  return r;
}

// Empty and "." pieces vanish, so "./a//b/" gives "a" and "b"; ".." is kept as a component of its
// own.
std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> out;
  for (std::string_view piece : split_any(relative, "/"))
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
  return out;
}

}  // namespace mo::text
