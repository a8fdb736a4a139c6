// The tokens of PDF content streams and CMaps, read as QPDF's tokenizer
// reads them: white space (NUL and the vertical tab included) and comments
// passed over, literal strings with their escapes and line ends,
// hexadecimal strings, names with #xx escapes, numbers, keywords. QPDF's
// own tokenizer hands out each token as a new object with three strings
// through a shared pointer, which on megabytes of content cost several
// times the walk itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.h"

namespace mo::pdf {

enum class Tok {
  End,
  Bad,  // a stray ')' or '>', a string without its end, a bad character in a hexadecimal string, NUL in a name
  ArrayOpen,
  ArrayClose,
  DictOpen,
  DictClose,
  Brace,
  Integer,
  Real,
  Name,    // value(): without its '/', escapes resolved
  String,  // value(): the string's bytes; hex(): whether written in hexadecimal
  Bool,
  Null,
  Keyword,  // text(): an operator, or any other run of regular characters
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // The next token; text(), value() and hex() tell about it until the next.
  Tok next() {
    skip_space_and_comments();
    if (pos_ >= s_.size()) return Tok::End;
    size_t start = pos_;
    char c = s_[pos_++];
    switch (c) {
      case '(':
        return literal_string();
      case ')':
        return Tok::Bad;
      case '<':
        if (pos_ < s_.size() && s_[pos_] == '<') {
          ++pos_;
          return Tok::DictOpen;
        }
        return hex_string();
      case '>':
        if (pos_ < s_.size() && s_[pos_] == '>') {
          ++pos_;
          return Tok::DictClose;
        }
        return Tok::Bad;
      case '[':
        return Tok::ArrayOpen;
      case ']':
        return Tok::ArrayClose;
      case '{':
      case '}':
        return Tok::Brace;
      case '/':
        return name();
      default:
        while (pos_ < s_.size() && !ends_token(s_[pos_])) ++pos_;
        text_ = s_.substr(start, pos_ - start);
        return regular();
    }
  }

  std::string_view text() const { return text_; }
  const std::string& value() const { return value_; }
  bool hex() const { return hex_; }
  size_t position() const { return pos_; }
  void seek(size_t at) { pos_ = at; }
  // PDF white space, as the lexer passes over it between tokens.
  static bool is_space(char c) { return char_class(c) == CharClass::Space; }

 private:
  void skip_space_and_comments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (char_class(c) == CharClass::Space) {
        ++pos_;
      } else if (c == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        return;
      }
    }
  }

  enum class CharClass : uint8_t { Regular, Space, Delimiter };
  static CharClass char_class(char c) { return kCharClasses[static_cast<unsigned char>(c)]; }
  static bool ends_token(char c) { return char_class(c) != CharClass::Regular; }

  // After '(': nested parentheses kept, escapes resolved (\ddd of one to
  // three octal digits, modulo 256; a backslash before a line end joins the
  // lines; before any other character it is dropped), and a line end in the
  // string, CR, LF or CR LF, read as LF.
  Tok literal_string() {
    value_.clear();
    hex_ = false;
    int depth = 1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      switch (c) {
        case '(':
          ++depth;
          value_ += c;
          break;
        case ')':
          if (--depth == 0) return Tok::String;
          value_ += c;
          break;
        case '\r':
          value_ += '\n';
          skip_lf();
          break;
        case '\\':
          if (pos_ >= s_.size()) return Tok::Bad;
          escape(s_[pos_++]);
          break;
        default:
          value_ += c;
      }
    }
    return Tok::Bad;
  }

  void escape(char c) {
    switch (c) {
      case 'n': value_ += '\n'; return;
      case 'r': value_ += '\r'; return;
      case 't': value_ += '\t'; return;
      case 'b': value_ += '\b'; return;
      case 'f': value_ += '\f'; return;
      case '\n': return;
      case '\r': skip_lf(); return;
      default:
        break;
    }
    if (c < '0' || c > '7') {
      value_ += c;
      return;
    }
    int code = c - '0';
    for (int digits = 1; digits < 3 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++digits) {
      code = code * 8 + (s_[pos_++] - '0');
    }
    value_ += static_cast<char>(code % 256);
  }

  void skip_lf() {
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  }

  // After '<': pairs of hexadecimal digits up to '>', white space passed
  // over, an odd last digit followed by 0.
  Tok hex_string() {
    value_.clear();
    hex_ = true;
    int high = -1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '>') {
        if (high >= 0) value_ += static_cast<char>(high << 4);
        return Tok::String;
      }
      int v = text::hex_digit_value(c);
      if (v < 0) {
        if (char_class(c) == CharClass::Space) continue;
        return Tok::Bad;
      }
      if (high < 0) {
        high = v;
      } else {
        value_ += static_cast<char>((high << 4) | v);
        high = -1;
      }
    }
    return Tok::Bad;
  }

  // After '/': up to white space or a delimiter, #xx read as that byte (a
  // '#' without two digits after it stays as it is; #00 is refused).
  Tok name() {
    value_.clear();
    while (pos_ < s_.size() && !ends_token(s_[pos_])) {
      char c = s_[pos_++];
      if (c == '#') {
        int hi = pos_ < s_.size() ? text::hex_digit_value(s_[pos_]) : -1;
        int lo = pos_ + 1 < s_.size() ? text::hex_digit_value(s_[pos_ + 1]) : -1;
        if (hi >= 0 && lo >= 0) {
          pos_ += 2;
          if (hi == 0 && lo == 0) return skip_rest_bad();
          value_ += static_cast<char>((hi << 4) | lo);
          continue;
        }
      }
      value_ += c;
    }
    return Tok::Name;
  }

  Tok skip_rest_bad() {
    while (pos_ < s_.size() && !ends_token(s_[pos_])) ++pos_;
    return Tok::Bad;
  }

  // A run of regular characters: an integer ([+-]digits), a real
  // ([+-]digits.digits with digits on at least one side of the point),
  // true, false, null, or a keyword.
  Tok regular() {
    std::string_view t = text_;
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    size_t int_digits = 0;
    while (i < t.size() && text::is_ascii_digit(t[i])) ++i, ++int_digits;
    if (i == t.size() && int_digits > 0) return Tok::Integer;
    if (i < t.size() && t[i] == '.') {
      ++i;
      size_t frac_digits = 0;
      while (i < t.size() && text::is_ascii_digit(t[i])) ++i, ++frac_digits;
      if (i == t.size() && int_digits + frac_digits > 0) return Tok::Real;
    }
    if (t == "true" || t == "false") return Tok::Bool;
    if (t == "null") return Tok::Null;
    return Tok::Keyword;
  }

  // QPDF's classes: its white space includes the vertical tab, and NUL is
  // white space too.
  static constexpr std::array<CharClass, 256> kCharClasses = [] {
    std::array<CharClass, 256> t{};
    for (unsigned char c : std::string_view("\0\t\n\v\f\r ", 7)) t[c] = CharClass::Space;
    for (unsigned char c : std::string_view("()<>[]{}/%")) t[c] = CharClass::Delimiter;
    return t;
  }();

  std::string_view s_;
  size_t pos_ = 0;
  std::string_view text_;
  std::string value_;
  bool hex_ = false;
};

}  // namespace mo::pdf
