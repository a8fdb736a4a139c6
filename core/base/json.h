// JSON: writers in field order (compact and pretty) and a strict pull reader
// with position-carrying errors, for records read straight from reply bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace mo::json {

// Object keys in insertion order: records are written in their field order.
using OrderedJson = nlohmann::ordered_json;
// Object keys in ascending byte order: JSON assembled as a value.
using SortedJson = nlohmann::json;

// "{text} at line {line} column {column}", the way reading errors are shown.
struct JsonError {
  std::string text;
  size_t line = 0;
  size_t column = 0;
  std::string display() const;
};

template <class T>
using JResult = Result<T, JsonError>;

// Compact: no whitespace at all. Pretty: two spaces per level, "[]" and "{}"
// for empty containers, no trailing newline. Strings keep non-ASCII as UTF-8;
// invalid UTF-8 is replaced by U+FFFD rather than failing.
std::string to_compact(const OrderedJson& v);
std::string to_compact(const SortedJson& v);
std::string to_pretty(const OrderedJson& v);
std::string to_pretty(const SortedJson& v);

// The value, or null when it is absent: how records write an optional field.
template <class J = OrderedJson, class T>
J nullable(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Writes a JSON string literal (quotes, backslash and control characters escaped).
std::string quote(std::string_view s);

// Enumerations written as texts: the position of `t` among `texts` (the
// variants' texts in declared order), and the reader's error for any other
// text: "unknown variant `t`, expected one of `a`, `b`, …".
std::optional<size_t> enum_index(std::span<const std::string_view> texts, std::string_view t);
std::string unknown_variant(std::string_view t, std::span<const std::string_view> texts);

enum class Kind { Null, Bool, Number, String, Array, Object };

// A pull reader over one JSON text. Each read consumes one value (or one
// structural step) and fails with a positioned JsonError; after a failure the
// reader must not be used further.
//
// Typed reads use the wording of strict record readers:
//   invalid type: {found}, expected {what}
//   invalid value: integer `{n}`, expected i64
// where found is null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence or map.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // Kind of the next value, skipping whitespace (does not consume it).
  JResult<Kind> peek();

  JResult<int64_t> read_i64();
  JResult<uint64_t> read_u64();
  JResult<double> read_f64();
  JResult<bool> read_bool();
  JResult<std::string> read_string();
  // null gives nullopt; anything else as the plain read.
  JResult<std::optional<int64_t>> read_opt_i64();
  JResult<std::optional<uint64_t>> read_opt_u64();
  JResult<std::optional<bool>> read_opt_bool();
  JResult<std::optional<std::string>> read_opt_string();
  // Consumes null; fails with "invalid type: …, expected {what}" otherwise.
  JResult<Unit> read_null(std::string_view what);

  // Any JSON value as a tree. With reject_duplicates, a key given twice in
  // one object fails with "duplicate field `k`"; otherwise the last one wins.
  JResult<OrderedJson> read_value(bool reject_duplicates = false);
  JResult<Unit> skip_value();
  // The next value's exact text (checked as it is skipped), for handing one
  // member of a larger text to a reader of its own.
  JResult<std::string_view> raw_value();

  // Containers. begin_object/begin_array fail with "invalid type: {found},
  // expected {what}" when the next value is of another kind.
  JResult<Unit> begin_object(std::string_view what);
  JResult<Unit> begin_array(std::string_view what);
  // Next key of the current object, or nullopt at its closing brace.
  JResult<std::optional<std::string>> next_key();
  // True when the current array has another element, false at its closing bracket.
  JResult<bool> next_element();

  // For records that may come as an object or as an array of field values:
  // returns which one it is and opens it.
  JResult<Kind> begin_record(std::string_view what);

  // Only whitespace may follow the value ("trailing characters").
  JResult<Unit> finish();

  // An error at the current position (the last consumed character).
  JsonError error_here(std::string text) const;
  // "duplicate field `{key}`" at the current position.
  JsonError duplicate_field(std::string_view key) const;
  // "invalid length {n}, expected fewer elements in array".
  JsonError too_many_elements(size_t n) const;

 private:
  struct Number {
    std::string literal;
    bool is_integer = false;
  };
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  void advance();
  JsonError error_at_next(std::string text);
  JResult<Unit> expect_literal(std::string_view lit);
  JResult<std::string> parse_string_token();
  // Reads a string token into `out`, or only checks it when `out` is null.
  JResult<Unit> scan_string_token(std::string* out);
  JResult<Number> parse_number_token();
  JResult<std::string> describe_and_consume();  // "found" text for a scalar, or sequence/map
  JsonError invalid_type(std::string_view found, std::string_view what) const;
  JResult<JsonError> mismatch(std::string_view what);
  JResult<OrderedJson> read_value_depth(bool reject_duplicates, int depth);
  JResult<Unit> skip_value_depth(int depth);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t col_ = 0;  // column of the last consumed character on this line
  // Per open container: whether an element/member has been read already.
  std::vector<bool> first_;
  int depth_ = 0;
};

// Enumeration values: a variant's name as a string, or the general form, an
// object with the name as its one key and the variant's data as its value.
struct VariantHead {
  std::string name;
  // The object form: the reader stands at the data, which the caller reads
  // before closing the object with end_variant.
  bool in_object = false;
};
JResult<VariantHead> begin_variant(Reader& r, std::string_view what);
// Closes the object of a variant; a second key is an error.
JResult<Unit> end_variant(Reader& r, std::string_view what);
// A variant without data: "name", or {"name": null}.
JResult<std::string> read_unit_variant(Reader& r, std::string_view what);

// Parses exactly one JSON value; duplicate keys anywhere are refused.
JResult<OrderedJson> parse_strict(std::string_view text);

}  // namespace mo::json
