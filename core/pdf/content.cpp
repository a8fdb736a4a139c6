// Content streams are read by a lexer of our own: a page's content can be
// megabytes of numbers, and QPDF's tokenizer, which hands out each token as
// a fresh object with three strings through a shared pointer, cost several
// times the walk itself. It reads tokens as QPDF does (white space, comments,
// literal strings with their escapes and line ends, hexadecimal strings,
// names with #xx escapes, numbers, keywords); only where an inline image's
// data ends is still QPDF's to find (inline_image_end).
#include "core/pdf/content.h"

#include <array>
#include <optional>

#include "core/base/text.h"
#include "core/pdf/number.h"

namespace mo::pdf {
namespace {

// ---- tokens ----

enum class CharClass : uint8_t { Regular, Space, Delimiter };

// QPDF's classes: its white space includes the vertical tab, and NUL is
// white space too.
constexpr std::array<CharClass, 256> kCharClasses = [] {
  std::array<CharClass, 256> t{};
  for (unsigned char c : std::string_view("\0\t\n\v\f\r ", 7)) t[c] = CharClass::Space;
  for (unsigned char c : std::string_view("()<>[]{}/%")) t[c] = CharClass::Delimiter;
  return t;
}();

CharClass char_class(char c) { return kCharClasses[static_cast<unsigned char>(c)]; }
bool ends_token(char c) { return char_class(c) != CharClass::Regular; }
using text::hex_digit_value;
using text::is_ascii_digit;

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
  String,  // value(): the string's bytes
  Bool,
  Null,
  Keyword,  // text(): an operator, or any other run of regular characters
};

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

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
  size_t position() const { return pos_; }
  void seek(size_t at) { pos_ = at; }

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

  // After '(': nested parentheses kept, escapes resolved (\ddd of one to
  // three octal digits, modulo 256; a backslash before a line end joins the
  // lines; before any other character it is dropped), and a line end in the
  // string, CR, LF or CR LF, read as LF.
  Tok literal_string() {
    value_.clear();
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
    int high = -1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '>') {
        if (high >= 0) value_ += static_cast<char>(high << 4);
        return Tok::String;
      }
      int v = hex_digit_value(c);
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
        int hi = pos_ < s_.size() ? hex_digit_value(s_[pos_]) : -1;
        int lo = pos_ + 1 < s_.size() ? hex_digit_value(s_[pos_ + 1]) : -1;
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
    while (i < t.size() && is_ascii_digit(t[i])) ++i, ++int_digits;
    if (i == t.size() && int_digits > 0) return Tok::Integer;
    if (i < t.size() && t[i] == '.') {
      ++i;
      size_t frac_digits = 0;
      while (i < t.size() && is_ascii_digit(t[i])) ++i, ++frac_digits;
      if (i == t.size() && int_digits + frac_digits > 0) return Tok::Real;
    }
    if (t == "true" || t == "false") return Tok::Bool;
    if (t == "null") return Tok::Null;
    return Tok::Keyword;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string_view text_;
  std::string value_;
};

// ---- operations ----

// Content is read whole, however many operations it holds: the caller caps
// its bytes. What one operation may hold is capped here, since each operand
// costs far more memory than the bytes it was written in: past
// kMaxOperands (counted inside its arrays and dictionaries too), the
// operation's further operands are read and dropped, and the operation is
// delivered with those it holds.
constexpr size_t kMaxNesting = 256;
constexpr size_t kMaxOperands = 100'000;

class ContentParser {
 public:
  ContentParser(std::string_view bytes, const std::function<bool(const Operation&)>& visit)
      : bytes_(bytes), lexer_(bytes), visit_(visit) {}

  ContentEnd run() {
    while (true) {
      Tok t = lexer_.next();
      switch (t) {
        case Tok::End:
          return stack_.empty() && !in_inline_image_dict_ ? ContentEnd::Complete : ContentEnd::Malformed;
        case Tok::Bad:
        case Tok::Brace:
          return ContentEnd::Malformed;
        case Tok::ArrayOpen:
        case Tok::DictOpen: {
          if (stack_.size() >= kMaxNesting) return ContentEnd::CutShort;
          bool dropped = !admit();
          stack_.emplace_back();
          stack_.back().dropped = dropped;
          stack_.back().value.kind = t == Tok::ArrayOpen ? Kind::Array : Kind::Dictionary;
          break;
        }
        case Tok::ArrayClose:
        case Tok::DictClose: {
          Kind want = t == Tok::ArrayClose ? Kind::Array : Kind::Dictionary;
          if (stack_.empty() || stack_.back().value.kind != want) return ContentEnd::Malformed;
          if (want == Kind::Dictionary && stack_.back().count % 2 != 0) return ContentEnd::Malformed;
          Open done = std::move(stack_.back());
          stack_.pop_back();
          if (Operand* o = slot(!done.dropped)) *o = std::move(done.value);
          break;
        }
        case Tok::Keyword:
          // An operator inside an array or dictionary.
          if (!stack_.empty()) return ContentEnd::Malformed;
          if (!operator_(lexer_.text())) return ContentEnd::Malformed;
          break;
        default:
          if (!scalar(t)) return ContentEnd::Malformed;
      }
    }
  }

 private:
  // An array or dictionary whose end has not been read yet.
  struct Open {
    Operand value;
    size_t count = 0;      // elements read, dropped ones included
    bool dropped = false;  // begun past the cap: it and all it holds are dropped
  };

  // Whether an operand of this kind may come next: a dictionary's keys are
  // names.
  bool is_value_slot(Kind kind) const {
    return stack_.empty() || stack_.back().value.kind != Kind::Dictionary || stack_.back().count % 2 != 0 ||
           kind == Kind::Name;
  }

  bool scalar(Tok t) {
    Kind kind = Kind::Null;
    switch (t) {
      case Tok::Integer: kind = Kind::Integer; break;
      case Tok::Real: kind = Kind::Real; break;
      case Tok::Name: kind = Kind::Name; break;
      case Tok::String: kind = Kind::String; break;
      case Tok::Bool: kind = Kind::Boolean; break;
      case Tok::Null: kind = Kind::Null; break;
      default: return false;
    }
    if (!is_value_slot(kind)) return false;  // a dictionary key that is not a name
    Operand* o = slot(admit());
    if (!o) return true;
    switch (t) {
      case Tok::Integer:
        if (auto v = parse_number<int64_t>(lexer_.text())) {
          o->kind = Kind::Integer;
          o->integer = *v;
        } else {
          // Past 64 bits: kept as a real, as readers do.
          o->kind = Kind::Real;
          o->real = parse_number<double>(lexer_.text()).value_or(0);
        }
        break;
      case Tok::Real:
        o->kind = Kind::Real;
        o->real = parse_number<double>(lexer_.text()).value_or(0);
        break;
      case Tok::Name:
      case Tok::String:
        o->kind = kind;
        o->bytes = lexer_.value();
        break;
      case Tok::Bool:
        o->kind = Kind::Boolean;
        o->boolean = lexer_.text() == "true";
        break;
      default:
        o->kind = Kind::Null;
    }
    return true;
  }

  // Whether the next operand is kept: the operation holds fewer than
  // kMaxOperands, it is not inside a dropped array or dictionary, and the
  // visitor still wants operations.
  bool admit() {
    if (!visiting_ || held_ >= kMaxOperands || (!stack_.empty() && stack_.back().dropped)) return false;
    ++held_;
    return true;
  }

  // Counts one more element of the open array or dictionary and gives the
  // place of a kept operand, or null for a dropped one.
  Operand* slot(bool kept) {
    if (!stack_.empty()) {
      ++stack_.back().count;
      return kept ? &stack_.back().value.items.emplace_back() : nullptr;
    }
    return kept ? &current_.operands.emplace_back() : nullptr;
  }

  bool operator_(std::string_view op) {
    held_ = 0;
    if (op == "BI") {
      if (in_inline_image_dict_) return false;
      in_inline_image_dict_ = true;
      current_.operands.clear();
      return true;
    }
    if (op == "ID") {
      if (!in_inline_image_dict_) return false;
      return inline_image();
    }
    if (in_inline_image_dict_) return false;
    deliver(op);
    return true;
  }

  // After "ID": one white-space byte, the image data, then "EI".
  bool inline_image() {
    in_inline_image_dict_ = false;
    current_.operands.clear();
    auto end = inline_image_end(bytes_, lexer_.position());
    if (!end) return false;
    lexer_.seek(*end);
    deliver("BI");
    return true;
  }

  // Hands the operation to the visitor, then empties it. The operand list
  // keeps its room: operations of many operands follow one another in real
  // content, and growing the list anew for each costs more than reading them.
  void deliver(std::string_view op) {
    if (visiting_) {
      current_.op.assign(op);
      visiting_ = visit_(current_);
    }
    current_.operands.clear();
  }

  std::string_view bytes_;
  Lexer lexer_;
  const std::function<bool(const Operation&)>& visit_;
  std::vector<Open> stack_;
  Operation current_;
  size_t held_ = 0;  // operands the operation under way holds, nested ones included
  bool in_inline_image_dict_ = false;
  bool visiting_ = true;
};

}  // namespace

ContentEnd parse_content(std::string_view bytes, const std::function<bool(const Operation&)>& visit) {
  try {
    return ContentParser(bytes, visit).run();
  } catch (...) {
    return ContentEnd::Malformed;
  }
}

}  // namespace mo::pdf
