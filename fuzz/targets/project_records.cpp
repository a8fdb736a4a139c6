// The service's project records: whatever reads as a record reads the same
// from its compact re-writing. The first byte picks the record.
#include "core/api/project_records.h"
#include "fuzz/fuzz.h"

using namespace mo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: fuzz::same_record_from_compact(text, api::deserialize_project_list); break;
    case 1: fuzz::same_record_from_compact(text, api::deserialize_project_summary); break;
    case 2: fuzz::same_record_from_compact(text, api::deserialize_project_detail); break;
    case 3: fuzz::same_record_from_compact(text, api::deserialize_project_owner); break;
  }
  return 0;
}
