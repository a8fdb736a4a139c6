// Small text helpers: UTF-8 checks and cuts, Unicode normalization, case and
// white space, file-name extensions, ASCII case, decimal numbers. Those that
// need Unicode character data (normalization, Unicode case, White_Space,
// letter classes) are in text_unicode.cpp, over ICU, in mo_core; the rest
// need nothing but bytes and form library mo_text, which the PDF helper
// links too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mo::text {

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// Byte length of the first `n` characters (Unicode scalar values) of valid UTF-8.
size_t utf8_prefix_bytes(std::string_view s, size_t n);
// The first `n` characters of valid UTF-8 text; never splits a character.
std::string utf8_take_chars(std::string_view s, size_t n);
// Longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_cut_bytes(std::string_view s, size_t max_bytes);
size_t utf8_char_count(std::string_view s);
// Appends the UTF-8 form of a Unicode scalar value; a surrogate or a value
// past U+10FFFF is written as U+FFFD.
void append_code_point(std::string& out, uint32_t cp);
// Every byte taken as the code point of the same value (ISO-8859-1), while
// `out` holds fewer than `max_bytes` bytes.
void append_latin1(std::string& out, std::string_view bytes, size_t max_bytes = SIZE_MAX);
// Appends valid UTF-8 while `out` holds fewer than `max_bytes` bytes, up to
// the end of the character that reaches the cap, so that cutting the result
// with utf8_cut_bytes(…, max_bytes) gives what cutting the whole text would.
void append_utf8_up_to(std::string& out, std::string_view piece, size_t max_bytes);

// The pieces of `s` between any of the `separators`, empty ones included
// ("a//b/" gives "a", "", "b", ""); the empty text gives one empty piece.
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators);

// The names of a "/"-separated relative path, without empty and "." pieces
// ("a//./b/" gives a, b). Nothing is resolved: ".." stays a name.
std::vector<std::string> path_components(std::string_view relative);

// `s` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view s);
// `s` without Unicode White_Space at its end.
std::string_view trim_unicode_space_end(std::string_view s);
// The words of `s`: the non-empty pieces between runs of Unicode White_Space.
std::vector<std::string_view> split_unicode_words(std::string_view s);

// Unicode NFC (canonical decomposition, then canonical composition). Invalid
// UTF-8 sequences become U+FFFD first. ASCII text is returned as it is.
std::string to_nfc(std::string_view s);
// Unicode lower case, full mappings without a locale's special rules (so
// "İ" becomes "i" and a combining dot). Invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view s);
// The Unicode White_Space property (the ASCII spaces and controls 9-13,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(int32_t code_point);

// A file name split before its extension: the part from the last '.', when
// that '.' is not the name's first byte and the part, dot included, is at
// most `max_ext_bytes` long. Otherwise the extension is empty and the stem is
// the whole name. stem + ext is always the name.
struct NameParts {
  std::string_view stem;
  std::string_view ext;
};
NameParts split_extension(std::string_view name, size_t max_ext_bytes);

std::string ascii_lower(std::string_view s);
// ASCII classes only: a byte of a multi-byte character is none of these,
// whatever the user's locale says.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_letter(c); }
// 0-15 for an ASCII hexadecimal digit of either case, -1 otherwise.
int hex_digit_value(char c);
// Letters of any script and numbers of any kind (Unicode classes).
bool is_letter_or_number(int32_t code_point);
// A combining mark (general categories Mn, Mc and Me): an accent written
// after its letter, a vowel sign, an enclosing circle.
bool is_combining_mark(int32_t code_point);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view s, std::string_view prefix);

// Optional '+', then ASCII digits only, fitting in u64. Anything else
// (empty, spaces, exponent, a minus sign, overflow) is nullopt.
std::optional<uint64_t> parse_u64_strict(std::string_view s);
// Optional '+' or '-', then ASCII digits only, fitting in i64.
std::optional<int64_t> parse_i64_strict(std::string_view s);

// Saturating arithmetic for time and size sums.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_mul(uint64_t a, uint64_t b);

}  // namespace mo::text
