// Compact JSON written straight into a text, for replies too large to build
// as a value first.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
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
//
// Pieces are gathered in a buffer of its own and added to the text a few
// kilobytes at a time: flush() (or the end of the writer) adds the rest.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out);
  ~CompactWriter();  // flushes
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  // JSON text as it stands: punctuation, and keys that need no escaping.
  void raw(std::string_view json) {
    if (json.size() > static_cast<size_t>(end_ - at_)) return raw_long(json);
    std::memcpy(at_, json.data(), json.size());
    at_ += json.size();
  }
  void string(std::string_view s);
  void integer(int64_t v) { at_ = std::to_chars(room_for(kLongestInteger), end_, v).ptr; }
  void integer(uint64_t v) { at_ = std::to_chars(room_for(kLongestInteger), end_, v).ptr; }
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

  // Adds what the writer holds to the text.
  void flush();

 private:
  static constexpr size_t kLongestInteger = 20;
  struct Escaper;
  // Where `n` more bytes go, flushing first when they would not fit.
  char* room_for(size_t n) {
    if (n > static_cast<size_t>(end_ - at_)) flush();
    return at_;
  }
  void raw_long(std::string_view json);

  std::string& out_;
  std::unique_ptr<Escaper> escaper_;  // made for the first string that needs escaping
  char buf_[8192];
  char* at_ = buf_;
  char* const end_ = buf_ + sizeof buf_;
};

}  // namespace mo::json
