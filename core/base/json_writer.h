// Compact JSON written straight into a text, for replies too large to build
// as a value first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace mo::json {

// Writes compact JSON straight into a text, piece by piece: for a reply too
// large to build as a value and print afterwards. It writes what to_compact
// prints for the same value; strings go through the same escaping
// (non-ASCII kept as UTF-8, invalid UTF-8 replaced by U+FFFD).
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out);
  ~CompactWriter();
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  // JSON text as it stands: punctuation, and keys that need no escaping.
  void raw(std::string_view json) { out_.append(json); }
  void string(std::string_view s);
  void integer(int64_t v);
  void integer(uint64_t v);
  void boolean(bool v) { raw(v ? "true" : "false"); }
  void null() { raw("null"); }
  // The value, or null when it is absent.
  void string_or_null(const std::optional<std::string_view>& s) {
    if (s)
      string(*s);
    else
      null();
  }
  template <class T>
  requires std::is_integral_v<T>
  void integer_or_null(const std::optional<T>& v) {
    if (v)
      integer(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(*v));
    else
      null();
  }

 private:
  struct Escaper;
  std::string& out_;
  std::unique_ptr<Escaper> escaper_;  // made for the first string that needs escaping
};

}  // namespace mo::json
