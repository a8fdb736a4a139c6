// What every fuzz target shares: the entry point libFuzzer (or the corpus
// replay) calls, checks that stop at the first broken invariant, and the
// split of one input into several texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace mo::fuzz {

// Prints what broke, where, and the input's size, then aborts: libFuzzer
// keeps the input as a finding and the corpus replay fails.
[[noreturn]] void broken(const char* what, const char* file, int line, std::string_view detail);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each record separator (0x1E) into at most `max_parts`
// pieces; the last piece keeps any further separators.
std::vector<std::string_view> split_parts(std::string_view input, size_t max_parts);

inline constexpr char kPartSeparator = '\x1e';

}  // namespace mo::fuzz

// FUZZ_CHECK(cond) / FUZZ_CHECK(cond, detail text): the invariant must hold.
#define FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) ::mo::fuzz::broken(#cond, __FILE__, __LINE__, ::std::string_view{__VA_ARGS__}); \
  } while (false)

namespace mo::fuzz {

// A record reader must not depend on the text's layout: when `read` accepts
// `text`, the same JSON value written compactly reads as the same record.
// A number beyond a double's range (skipped in an unknown key) is JSON all
// the same; there is no value to re-write then, and the check stops.
template <class Read>
void same_record_from_compact(std::string_view text, Read read) {
  auto record = read(text);
  if (!record) return;
  json::OrderedJson value;
  try {
    value = json::OrderedJson::parse(text);
  } catch (const json::OrderedJson::out_of_range&) {
    return;
  } catch (const json::OrderedJson::exception& e) {
    broken("a record read from text that is not JSON", __FILE__, __LINE__, e.what());
  }
  const std::string compact = json::to_compact(value);
  auto again = read(compact);
  FUZZ_CHECK(again.has_value(), compact);
  FUZZ_CHECK(*again == *record, compact);
}

}  // namespace mo::fuzz
