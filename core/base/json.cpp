/*
 * Writes JSON text and pulls typed values out of it through a cursor that tracks line and column.
 * peek skips blanks and names the next token; the read functions consume it or fail, and objects
 * and arrays are walked by a begin call followed by next_key or next_element until it reports the
 * end. Nested walks share depth_ and the first_ stack, so a container has to be read to its close
 * before its parent goes on. After an error the cursor stays where it stopped, so the reader
 * cannot simply resume.
 */
#include "core/base/json.h"

#include <cstring>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/text.h"

namespace mo::json {

namespace {
// Counts arrays and objects together: 128 nested levels are accepted, the 129th is refused. The
// limit bounds the recursion of read_value and skip_value, and with it their use of the stack.
constexpr int kMaxDepth = 128;
}

std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", text, line, column);
}

// ---------------------------------------------------------------- writers

std::string to_compact(const OrderedJson& v) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw.
  // An indent of -1 puts everything on one line.
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string to_compact(const SortedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string to_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
std::string to_pretty(const SortedJson& v) {
  return v.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string quote(std::string_view s) { return to_compact(OrderedJson(std::string(s))); }

std::optional<size_t> enum_index(std::span<const std::string_view> texts, std::string_view t) {
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == t) return i;
  return std::nullopt;
}

std::string unknown_variant(std::string_view t, std::span<const std::string_view> texts) {
  std::string listed;
  for (size_t i = 0; i < texts.size(); ++i) listed += fmt::format("{}`{}`", i == 0 ? "" : ", ", texts[i]);
  return fmt::format("unknown variant `{}`, expected one of {}", t, listed);
}

// ---------------------------------------------------------------- reader

Reader::Reader(std::string_view text) : text_(text) {}

// Must not be called at the end, as the current byte is read without a check. A line feed sets the
// column to 0, so on the lines after it the column is the number of the last byte consumed,
// counted in bytes and not in characters.
void Reader::advance() {
  if (text_[pos_] == '\n') {
    ++line_;
    col_ = 0;
  } else {
    ++col_;
  }
  ++pos_;
}

void Reader::skip_ws() {
  while (!at_end()) {
    char c = cur();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      advance();
    else
      break;
  }
}

JsonError Reader::error_here(std::string text) const { return JsonError{std::move(text), line_, col_}; }

// Steps over the offending byte first, so that the position names that byte and not the one before
// it. At the end there is nothing to step over.
JsonError Reader::error_at_next(std::string text) {
  if (!at_end()) advance();
  return error_here(std::move(text));
}

JsonError Reader::duplicate_field(std::string_view key) const {
  return error_here(fmt::format("duplicate field `{}`", key));
}

JsonError Reader::too_many_elements(size_t n) const {
  return error_here(fmt::format("invalid length {}, expected fewer elements in array", n));
}

JsonError Reader::invalid_type(std::string_view found, std::string_view what) const {
  return error_here(fmt::format("invalid type: {}, expected {}", found, what));
}

// Judges by the first byte only: 't' promises a boolean, but expect_literal still has to check the
// rest. Apart from blanks nothing is consumed on success, so a second call gives the same answer,
// which the read_opt functions rely on.
JResult<Kind> Reader::peek() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a value"));
  switch (cur()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return Kind::Number;
      return fail(error_at_next("expected value"));
  }
}

// Stops after the last letter without looking further: in "nullx" the 'x' is left for whatever is
// read next.
JResult<Unit> Reader::expect_literal(std::string_view lit) {
  for (char c : lit) {
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    if (cur() != c) return fail(error_at_next("expected ident"));
    advance();
  }
  return Unit{};
}

JResult<std::string> Reader::parse_string_token() {
  std::string out;
  MO_TRY(scan_string_token(&out));
  return out;
}

JResult<Unit> Reader::scan_string_token(std::string* out) {
  // At the opening quote. Without `out` the string is only checked.
  advance();
  auto put = [&](char ch) {
    if (out) out->push_back(ch);
  };
  for (;;) {
    if (at_end()) return fail(error_here("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(cur());
    if (c == '"') {
      advance();
      break;
    }
    if (c < 0x20) return fail(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c == '\\') {
      advance();
      if (at_end()) return fail(error_here("EOF while parsing a string"));
      char e = cur();
      advance();
      switch (e) {
        case '"': put('"'); break;
        case '\\': put('\\'); break;
        case '/': put('/'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'u': {
          auto hex4 = [&]() -> JResult<uint32_t> {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              if (at_end()) return fail(error_here("EOF while parsing a string"));
              char h = cur();
              uint32_t d;
              if (h >= '0' && h <= '9') d = static_cast<uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f') d = static_cast<uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') d = static_cast<uint32_t>(h - 'A' + 10);
              else return fail(error_at_next("invalid escape"));
              advance();
              v = v * 16 + d;
            }
            return v;
          };
          MO_TRY_ASSIGN(uint32_t cp, hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error_here("lone trailing surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return fail(error_here("lone leading surrogate in hex escape"));
            advance();
            advance();
            MO_TRY_ASSIGN(uint32_t lo, hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(error_here("lone leading surrogate in hex escape"));
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) text::append_code_point(*out, cp);
          break;
        }
        default:
          return fail(error_here("invalid escape"));
      }
      continue;
    }
    // A run of plain bytes up to the next quote, backslash or control
    // character; it holds no line feed, so the column moves by its length.
    size_t start = pos_;
    size_t stop = pos_;
    // Eight bytes at a time while none of them ends the run.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    // Nonzero exactly when some byte of `w` is below `n`. `~w` rules out bytes from 0x80 up, so
    // non-ASCII text does not end a run. An XOR with a repeated character turns equal bytes into
    // 0, which the test with 1 then finds.
    auto has_byte_below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHigh; };
    while (stop + 8 <= text_.size()) {
      uint64_t w;
      std::memcpy(&w, text_.data() + stop, 8);
      if (has_byte_below(w, 0x20) || has_byte_below(w ^ (kOnes * '"'), 1) ||
          has_byte_below(w ^ (kOnes * '\\'), 1))
        break;
      stop += 8;
    }
    while (stop < text_.size()) {
      unsigned char d = static_cast<unsigned char>(text_[stop]);
      if (d == '"' || d == '\\' || d < 0x20) break;
      ++stop;
    }
    col_ += stop - start;
    pos_ = stop;
    std::string_view run = text_.substr(start, stop - start);
    // A run can be checked by itself: the bytes that end it are ASCII, so they cannot cut a valid
    // multi-byte sequence in two. The cursor has already moved, so the error points at the end of
    // the run.
    if (!text::is_valid_utf8(run)) return fail(error_here("invalid unicode code point"));
    if (out) out->append(run);
  }
  return Unit{};
}

// Follows the JSON grammar and keeps the literal as text, leaving range and type to the caller.
// "12" is marked integer, "12.0" and "1e3" are not, whatever their value. The caller must have
// seen a digit or '-' through peek, since the first byte is read without a check for the end.
JResult<Reader::Number> Reader::parse_number_token() {
  size_t start = pos_;
  bool integer = true;
  auto digit = [&] { return !at_end() && cur() >= '0' && cur() <= '9'; };
  if (cur() == '-') advance();
  if (at_end()) return fail(error_here("EOF while parsing a value"));
  if (cur() == '0') {
    advance();
    if (digit()) return fail(error_at_next("invalid number"));
  } else if (digit()) {
    while (digit()) advance();
  } else {
    return fail(error_at_next("invalid number"));
  }
  if (!at_end() && cur() == '.') {
    integer = false;
    advance();
    if (!digit()) {
      if (at_end()) return fail(error_here("EOF while parsing a value"));
      return fail(error_at_next("invalid number"));
    }
    while (digit()) advance();
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    integer = false;
    advance();
    if (!at_end() && (cur() == '+' || cur() == '-')) advance();
    if (!digit()) {
      if (at_end()) return fail(error_here("EOF while parsing a value"));
      return fail(error_at_next("invalid number"));
    }
    while (digit()) advance();
  }
  return Number{std::string(text_.substr(start, pos_ - start)), integer};
}

namespace {

// Keeps a whole number recognizable as floating point: 3.0 formats as "3" and becomes "3.0". The
// 'n' in the search covers "inf" and "nan", the 'e' covers exponents.
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::optional<double> to_double(const std::string& lit) {
  double d = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // The whole literal must be used up. For a value too large for a double, such as 1e400,
  // from_chars returns an error code, and callers turn the empty result into "number out of
  // range".
  if (ec != std::errc() || p != lit.data() + lit.size()) return std::nullopt;
  return d;
}

}  // namespace

// Reads the value that did not fit so that the error can name it. Scalars are consumed whole, but
// of an array or object only the opening bracket is, with no entry in first_ or depth_, so the
// walk cannot go on from there.
JResult<std::string> Reader::describe_and_consume() {
  MO_TRY_ASSIGN(Kind k, peek());
  switch (k) {
    case Kind::Null:
      MO_TRY(expect_literal("null"));
      return std::string("null");
    case Kind::Bool:
      if (cur() == 't') {
        MO_TRY(expect_literal("true"));
        return std::string("boolean `true`");
      }
      MO_TRY(expect_literal("false"));
      return std::string("boolean `false`");
    case Kind::String: {
      MO_TRY_ASSIGN(std::string s, parse_string_token());
      return "string " + quote(s);
    }
    case Kind::Number: {
      MO_TRY_ASSIGN(Number n, parse_number_token());
      if (n.is_integer) {
        int64_t i;
        auto [p, ec] = std::from_chars(n.literal.data(), n.literal.data() + n.literal.size(), i);
        if (ec == std::errc()) return fmt::format("integer `{}`", i);
      }
      auto d = to_double(n.literal);
      if (!d || std::isinf(*d)) return fail(error_here("number out of range"));
      return fmt::format("floating point `{}`", float_text(*d));
    }
    case Kind::Array:
      advance();
      return std::string("sequence");
    case Kind::Object:
      advance();
      return std::string("map");
  }
  return fail(error_here("expected value"));
}

// Success carries the type error itself; failure means the value was malformed, and that syntax
// error reaches the caller in its place. Callers therefore return an error either way.
JResult<JsonError> Reader::mismatch(std::string_view what) {
  MO_TRY_ASSIGN(std::string found, describe_and_consume());
  return invalid_type(found, what);
}

// The error tells the cases apart: an integer out of range is an invalid value, a literal with a
// fraction or exponent is an invalid type even when whole, as "5.0", and anything that is not a
// number goes through mismatch.
JResult<int64_t> Reader::read_i64() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Number) {
    MO_TRY_ASSIGN(Number n, parse_number_token());
    if (n.is_integer) {
      int64_t v;
      auto [p, ec] = std::from_chars(n.literal.data(), n.literal.data() + n.literal.size(), v);
      if (ec == std::errc() && p == n.literal.data() + n.literal.size()) return v;
      return fail(error_here(fmt::format("invalid value: integer `{}`, expected i64", n.literal)));
    }
    auto d = to_double(n.literal);
    if (!d || std::isinf(*d)) return fail(error_here("number out of range"));
    return fail(invalid_type(fmt::format("floating point `{}`", float_text(*d)), "i64"));
  }
  MO_TRY_ASSIGN(JsonError e, mismatch("i64"));
  return fail(std::move(e));
}

// Works as read_i64 does, but from_chars takes no minus sign for an unsigned target, so "-1" ends
// as an invalid value.
JResult<uint64_t> Reader::read_u64() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Number) {
    MO_TRY_ASSIGN(Number n, parse_number_token());
    if (n.is_integer) {
      uint64_t v;
      auto [p, ec] = std::from_chars(n.literal.data(), n.literal.data() + n.literal.size(), v);
      if (ec == std::errc() && p == n.literal.data() + n.literal.size()) return v;
      return fail(error_here(fmt::format("invalid value: integer `{}`, expected u64", n.literal)));
    }
    auto d = to_double(n.literal);
    if (!d || std::isinf(*d)) return fail(error_here("number out of range"));
    return fail(invalid_type(fmt::format("floating point `{}`", float_text(*d)), "u64"));
  }
  MO_TRY_ASSIGN(JsonError e, mismatch("u64"));
  return fail(std::move(e));
}

JResult<double> Reader::read_f64() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Number) {
    MO_TRY_ASSIGN(Number n, parse_number_token());
    auto d = to_double(n.literal);
    if (!d || std::isinf(*d)) return fail(error_here("number out of range"));
    return *d;
  }
  MO_TRY_ASSIGN(JsonError e, mismatch("f64"));
  return fail(std::move(e));
}

JResult<bool> Reader::read_bool() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Bool) {
    if (cur() == 't') {
      MO_TRY(expect_literal("true"));
      return true;
    }
    MO_TRY(expect_literal("false"));
    return false;
  }
  MO_TRY_ASSIGN(JsonError e, mismatch("a boolean"));
  return fail(std::move(e));
}

JResult<std::string> Reader::read_string() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::String) return parse_string_token();
  MO_TRY_ASSIGN(JsonError e, mismatch("a string"));
  return fail(std::move(e));
}

JResult<Unit> Reader::read_null(std::string_view what) {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Null) return expect_literal("null");
  MO_TRY_ASSIGN(JsonError e, mismatch(what));
  return fail(std::move(e));
}

// A null is consumed and gives an empty optional; anything else goes to read_i64, whose own peek
// finds the same token again. The other read_opt functions work the same way.
JResult<std::optional<int64_t>> Reader::read_opt_i64() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Null) {
    MO_TRY(expect_literal("null"));
    return std::optional<int64_t>();
  }
  MO_TRY_ASSIGN(int64_t v, read_i64());
  return std::optional<int64_t>(v);
}

JResult<std::optional<uint64_t>> Reader::read_opt_u64() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Null) {
    MO_TRY(expect_literal("null"));
    return std::optional<uint64_t>();
  }
  MO_TRY_ASSIGN(uint64_t v, read_u64());
  return std::optional<uint64_t>(v);
}

JResult<std::optional<bool>> Reader::read_opt_bool() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Null) {
    MO_TRY(expect_literal("null"));
    return std::optional<bool>();
  }
  MO_TRY_ASSIGN(bool v, read_bool());
  return std::optional<bool>(v);
}

JResult<std::optional<std::string>> Reader::read_opt_string() {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Null) {
    MO_TRY(expect_literal("null"));
    return std::optional<std::string>();
  }
  MO_TRY_ASSIGN(std::string v, read_string());
  return std::optional<std::string>(std::move(v));
}

JResult<Unit> Reader::begin_object(std::string_view what) {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Object) {
    MO_TRY_ASSIGN(JsonError e, mismatch(what));
    return fail(std::move(e));
  }
  // Checked before the brace is consumed, so that error_at_next steps over it and the error names
  // the brace.
  if (++depth_ > kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
  advance();
  first_.push_back(true);
  return Unit{};
}

JResult<Unit> Reader::begin_array(std::string_view what) {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k != Kind::Array) {
    MO_TRY_ASSIGN(JsonError e, mismatch(what));
    return fail(std::move(e));
  }
  if (++depth_ > kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
  advance();
  first_.push_back(true);
  return Unit{};
}

// Lets a record come as an object or as an array; the returned kind tells the caller whether to go
// on with next_key or next_element.
JResult<Kind> Reader::begin_record(std::string_view what) {
  MO_TRY_ASSIGN(Kind k, peek());
  if (k == Kind::Object) {
    MO_TRY(begin_object(what));
    return Kind::Object;
  }
  if (k == Kind::Array) {
    MO_TRY(begin_array(what));
    return Kind::Array;
  }
  MO_TRY_ASSIGN(JsonError e, mismatch(what));
  return fail(std::move(e));
}

// Returns the key with the cursor after its colon, so the caller has to read or skip exactly one
// value before calling again. An empty optional means the closing brace was consumed and the level
// removed from first_ and depth_. Repeated keys are not noticed here.
JResult<std::optional<std::string>> Reader::next_key() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing an object"));
  if (first_.back()) {
    if (cur() == '}') {
      advance();
      first_.pop_back();
      --depth_;
      return std::optional<std::string>();
    }
    first_.back() = false;
  } else {
    if (cur() == '}') {
      advance();
      first_.pop_back();
      --depth_;
      return std::optional<std::string>();
    }
    if (cur() != ',') return fail(error_at_next("expected `,` or `}`"));
    advance();
    skip_ws();
    if (at_end()) return fail(error_here("EOF while parsing a value"));
    // Without this test, {"a":1,} would be reported as a key that is not a string.
    if (cur() == '}') return fail(error_at_next("trailing comma"));
  }
  if (cur() != '"') return fail(error_at_next("key must be a string"));
  MO_TRY_ASSIGN(std::string key, parse_string_token());
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing an object"));
  if (cur() != ':') return fail(error_at_next("expected `:`"));
  advance();
  return std::optional<std::string>(std::move(key));
}

// True leaves the cursor before an element, which the caller must consume before the next call;
// false means the bracket was consumed and the level closed. For "[1,2]" the calls give true,
// true, false.
JResult<bool> Reader::next_element() {
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a list"));
  if (first_.back()) {
    if (cur() == ']') {
      advance();
      first_.pop_back();
      --depth_;
      return false;
    }
    first_.back() = false;
    return true;
  }
  if (cur() == ']') {
    advance();
    first_.pop_back();
    --depth_;
    return false;
  }
  if (cur() != ',') return fail(error_at_next("expected `,` or `]`"));
  advance();
  skip_ws();
  if (at_end()) return fail(error_here("EOF while parsing a value"));
  if (cur() == ']') return fail(error_at_next("trailing comma"));
  return true;
}

JResult<OrderedJson> Reader::read_value(bool reject_duplicates) {
  return read_value_depth(reject_duplicates, 0);
}

// `depth` counts levels within this value, while depth_ also counts containers the caller has
// open, so begin_array or begin_object may refuse earlier than the tests here.
JResult<OrderedJson> Reader::read_value_depth(bool reject_duplicates, int depth) {
  MO_TRY_ASSIGN(Kind k, peek());
  switch (k) {
    case Kind::Null:
      MO_TRY(expect_literal("null"));
      return OrderedJson(nullptr);
    case Kind::Bool: {
      MO_TRY_ASSIGN(bool b, read_bool());
      return OrderedJson(b);
    }
    case Kind::String: {
      MO_TRY_ASSIGN(std::string s, parse_string_token());
      return OrderedJson(std::move(s));
    }
    case Kind::Number: {
      MO_TRY_ASSIGN(Number n, parse_number_token());
      const char* b = n.literal.data();
      const char* e = b + n.literal.size();
      if (n.is_integer) {
        int64_t i;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return OrderedJson(i);
        // Integers too large for int64_t are tried as unsigned and then as double:
        // 9223372036854775808 stays a uint64_t, while 18446744073709551616 becomes a double.
        uint64_t u;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return OrderedJson(u);
      }
      auto d = to_double(n.literal);
      if (!d || std::isinf(*d)) return fail(error_here("number out of range"));
      return OrderedJson(*d);
    }
    case Kind::Array: {
      if (depth >= kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
      MO_TRY(begin_array("a sequence"));
      OrderedJson arr = OrderedJson::array();
      for (;;) {
        MO_TRY_ASSIGN(bool more, next_element());
        if (!more) break;
        MO_TRY_ASSIGN(OrderedJson v, read_value_depth(reject_duplicates, depth + 1));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case Kind::Object: {
      if (depth >= kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
      MO_TRY(begin_object("a map"));
      OrderedJson obj = OrderedJson::object();
      for (;;) {
        MO_TRY_ASSIGN(std::optional<std::string> key, next_key());
        if (!key) break;
        // Checked as soon as the key is read, before its value. Without the flag a later value
        // replaces the earlier one: {"a":1,"a":2} keeps 2.
        if (reject_duplicates && obj.contains(*key)) return fail(duplicate_field(*key));
        MO_TRY_ASSIGN(OrderedJson v, read_value_depth(reject_duplicates, depth + 1));
        obj[*key] = std::move(v);
      }
      return obj;
    }
  }
  return fail(error_here("expected value"));
}

JResult<Unit> Reader::skip_value() { return skip_value_depth(0); }

// peek moves past leading blanks, so the view starts at the value's first byte. It points into the
// text given to the reader and is valid only as long as that text.
JResult<std::string_view> Reader::raw_value() {
  MO_TRY(peek());
  size_t start = pos_;
  MO_TRY(skip_value());
  return text_.substr(start, pos_ - start);
}

// Walks the same grammar as read_value without building anything. Strings are still checked for
// escapes and UTF-8, but number ranges and repeated keys are not.
JResult<Unit> Reader::skip_value_depth(int depth) {
  MO_TRY_ASSIGN(Kind k, peek());
  switch (k) {
    case Kind::Null: return expect_literal("null");
    case Kind::Bool: {
      MO_TRY(read_bool());
      return Unit{};
    }
    case Kind::String: return scan_string_token(nullptr);
    case Kind::Number: {
      MO_TRY(parse_number_token());
      return Unit{};
    }
    case Kind::Array: {
      if (depth >= kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
      MO_TRY(begin_array("a sequence"));
      for (;;) {
        MO_TRY_ASSIGN(bool more, next_element());
        if (!more) break;
        MO_TRY(skip_value_depth(depth + 1));
      }
      return Unit{};
    }
    case Kind::Object: {
      if (depth >= kMaxDepth) return fail(error_at_next("recursion limit exceeded"));
      MO_TRY(begin_object("a map"));
      for (;;) {
        MO_TRY_ASSIGN(std::optional<std::string> key, next_key());
        if (!key) break;
        MO_TRY(skip_value_depth(depth + 1));
      }
      return Unit{};
    }
  }
  return fail(error_here("expected value"));
}

// Call it after the last value: the read functions stop at the end of their token, so without this
// "1 2" would pass as 1.
JResult<Unit> Reader::finish() {
  skip_ws();
  if (!at_end()) return fail(error_at_next("trailing characters"));
  return Unit{};
}

JResult<OrderedJson> parse_strict(std::string_view text) {
  Reader r(text);
  MO_TRY_ASSIGN(OrderedJson v, r.read_value(true));
  MO_TRY(r.finish());
  return v;
}

// Accepts a bare string such as "a", or an object whose first key is the name. With in_object set
// the cursor stands before the payload, which the caller reads before calling end_variant; after a
// bare string nothing is left to read.
JResult<VariantHead> begin_variant(Reader& r, std::string_view what) {
  MO_TRY_ASSIGN(Kind k, r.peek());
  if (k == Kind::String) {
    MO_TRY_ASSIGN(std::string name, r.read_string());
    return VariantHead{std::move(name), false};
  }
  // Anything but an object fails here with "invalid type: …, expected {what}".
  MO_TRY(r.begin_object(what));
  MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
  if (!key) return fail(r.error_here(fmt::format("invalid type: map, expected {}", what)));
  return VariantHead{std::move(*key), true};
}

// Asks for another key to prove there is none, which also consumes the closing brace. Call it only
// for a head with in_object set, once the payload has been read.
JResult<Unit> end_variant(Reader& r, std::string_view what) {
  MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
  if (key) return fail(r.error_here(fmt::format("invalid type: map, expected {}", what)));
  return Unit{};
}

// Both "a" and {"a":null} give the name a; a payload other than null is an error. The name is not
// compared with any list here.
JResult<std::string> read_unit_variant(Reader& r, std::string_view what) {
  MO_TRY_ASSIGN(VariantHead head, begin_variant(r, what));
  if (head.in_object) {
    MO_TRY(r.read_null("unit variant"));
    MO_TRY(end_variant(r, what));
  }
  return std::move(head.name);
}

}  // namespace mo::json
