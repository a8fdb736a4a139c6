// The strict JSON reader: what it accepts is JSON that a general parser
// accepts with the same value, skipping a value agrees with reading it, and
// the compact text of what it read reads back as the same value.
#include "core/base/json.h"
#include "fuzz/fuzz.h"

using namespace mo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto strict = json::parse_strict(text);

  json::Reader skipper(text);
  bool skipped = skipper.skip_value() && skipper.finish();
  if (!strict) {
    // Errors point into the text (or just past its end).
    FUZZ_CHECK(strict.error().line >= 1);
    return 0;
  }
  FUZZ_CHECK(skipped, "a value read whole could not be skipped");

  auto general = json::OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!general.is_discarded(), "accepted what a general JSON parser refuses");
  FUZZ_CHECK(general == *strict, "read another value than a general JSON parser");

  const std::string compact = json::to_compact(*strict);
  auto again = json::parse_strict(compact);
  FUZZ_CHECK(again.has_value(), compact);
  FUZZ_CHECK(*again == *strict, compact);
  FUZZ_CHECK(json::to_compact(*again) == compact);
  return 0;
}
