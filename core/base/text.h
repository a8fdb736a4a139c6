// Small text helpers: UTF-8 checks and cuts, ASCII case, decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// `s` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view s);

std::string ascii_lower(std::string_view s);
// 0-15 for an ASCII hexadecimal digit of either case, -1 otherwise.
int hex_digit_value(char c);
// Letters of any script and numbers of any kind (Unicode classes).
bool is_letter_or_number(int32_t code_point);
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
