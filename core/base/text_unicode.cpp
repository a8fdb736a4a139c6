// The helpers of text.h that need Unicode character data: normalization,
// case, White_Space and letter classes, through ICU.
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/base/text.h"

namespace mo::text {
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

bool is_combining_mark(int32_t c) {
  // Nothing below U+0300 is a mark: ASCII and Latin-1 text asks ICU nothing.
  return c >= 0x300 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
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
