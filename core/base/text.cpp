#include "core/base/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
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
    if (c == 0xF0 && c1 < 0x90) return 0;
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
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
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
      ++i;
    } else {
      out.append(s.substr(i, l));
      i += l;
    }
  }
  return out;
}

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

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

icu::UnicodeString to_unicode(std::string_view valid_utf8) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(valid_utf8.data(), static_cast<int32_t>(valid_utf8.size())));
}

}  // namespace

std::string to_nfc(std::string_view s) {
  // Names and titles are mostly ASCII, which is always in NFC; skip ICU then.
  if (is_ascii(s)) return std::string(s);
  std::string valid = to_valid_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return valid;
  icu::UnicodeString out = nfc->normalize(to_unicode(valid), status);
  if (U_FAILURE(status)) return valid;
  std::string result;
  out.toUTF8String(result);
  return result;
}

std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  icu::UnicodeString u = to_unicode(to_valid_utf8(s));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(int32_t code_point) {
  return code_point >= 0 && u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE);
}

NameParts split_extension(std::string_view name, size_t max_ext_bytes) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > max_ext_bytes)
    return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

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
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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

void append_latin1(std::string& out, std::string_view bytes) {
  for (char c : bytes) append_code_point(out, static_cast<unsigned char>(c));
}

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

bool is_letter_or_number(int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!neg) {
    if (mag > kMax) return std::nullopt;
    return static_cast<int64_t>(mag);
  }
  if (mag > kMax + 1) return std::nullopt;
  if (mag == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(mag);
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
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

namespace {

// Byte length of the White_Space character that starts / ends `s`, or 0.
// The property comes from ICU, like is_white_space.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto len = static_cast<int32_t>(std::min<size_t>(s.size(), 4));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
  return is_white_space(c) ? static_cast<size_t>(i) : 0;
}

size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  std::string_view last = s.substr(s.size() - std::min<size_t>(s.size(), 4));
  auto i = static_cast<int32_t>(last.size());
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(last.data()), 0, i, c);
  return is_white_space(c) ? last.size() - static_cast<size_t>(i) : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  return trim_unicode_space_end(s);
}

std::string_view trim_unicode_space_end(std::string_view s) {
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> path_components(std::string_view relative) {
  std::vector<std::string> out;
  for (std::string_view piece : split_any(relative, "/"))
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
  return out;
}

std::vector<std::string_view> split_unicode_words(std::string_view s) {
  std::vector<std::string_view> words;
  while (!s.empty()) {
    while (size_t n = leading_space(s)) s.remove_prefix(n);
    if (s.empty()) break;
    size_t end = 0;
    while (end < s.size() && leading_space(s.substr(end)) == 0) {
      // Step over one character (an invalid byte counts as one).
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      auto i = static_cast<int32_t>(end);
      UChar32 c;
      U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
      end = static_cast<size_t>(i);
    }
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return words;
}

}  // namespace mo::text
