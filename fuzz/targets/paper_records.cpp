// The service's paper records: a record read from any text is read the same
// from that text re-written compactly, and a paper written by our own
// writers (the meta_json and meta.json forms) reads back as the same paper.
// The first byte picks the record; the rest is its text.
#include "core/api/records.h"
#include "fuzz/fuzz.h"

using namespace mo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      fuzz::same_record_from_compact(text, api::deserialize_paper);
      if (auto p = api::deserialize_paper(text)) {
        auto compact = api::deserialize_paper(api::paper_compact(*p));
        FUZZ_CHECK(compact && *compact == *p, api::paper_compact(*p));
        auto pretty = api::deserialize_paper(api::paper_pretty(*p));
        FUZZ_CHECK(pretty && *pretty == *p, api::paper_pretty(*p));
      }
      break;
    }
    case 1: {
      fuzz::same_record_from_compact(text, api::deserialize_papers);
      if (auto ps = api::deserialize_papers(text)) {
        auto back = api::deserialize_papers(api::papers_pretty(*ps));
        FUZZ_CHECK(back && *back == *ps, api::papers_pretty(*ps));
      }
      break;
    }
    case 2: fuzz::same_record_from_compact(text, api::deserialize_transcript_page); break;
    case 3: fuzz::same_record_from_compact(text, api::deserialize_download_link); break;
    case 4: {
      fuzz::same_record_from_compact(text, api::deserialize_insights);
      if (auto i = api::deserialize_insights(text)) {
        auto back = api::deserialize_insights(api::serialize_insights(*i));
        FUZZ_CHECK(back && *back == *i, api::serialize_insights(*i));
      }
      break;
    }
    case 5: fuzz::same_record_from_compact(text, api::deserialize_references_page); break;
    case 6: fuzz::same_record_from_compact(text, api::deserialize_evidence_page); break;
    case 7: fuzz::same_record_from_compact(text, api::deserialize_evidence_item); break;
  }
  return 0;
}
