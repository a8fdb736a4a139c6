// The service's reply records about papers (paper, transcript window,
// download link, insights, references, evidence): strict readers and the
// JSON forms the program writes back (store row, bundle files).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/store/papers.h"

namespace mo::api {

// Any JSON value as a tree; its objects are held in ascending byte order of
// their keys.
using JsonValue = json::SortedJson;
// A JSON object held as a map, keys in ascending byte order.
using JsonMap = std::map<std::string, JsonValue>;

// Records are lenient: every key may be absent (empty value then), unknown
// keys are skipped or, where a record has `extras`, kept there.
struct Paper {
  int64_t id = 0;
  std::string title;
  std::string authors;
  std::string abstract;
  std::string categories;
  std::string source;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::optional<std::string> license;
  std::optional<std::string> pdf_url;
  std::optional<std::string> published_date;
  std::string created_at;
  int64_t citation_count = 0;
  JsonMap extras;
  bool operator==(const Paper&) const = default;
};

struct TranscriptPage {
  std::string status;
  std::optional<std::string> markdown;
  int64_t offset = 0;
  std::optional<int64_t> next_offset;
  std::optional<int64_t> total_chars;
  std::optional<std::string> reason;
  std::optional<std::string> source_url;
  std::optional<std::string> license;
  std::optional<std::string> pdf_url;
  bool operator==(const TranscriptPage&) const = default;
};

struct DownloadLink {
  std::string format;
  std::string url;
  std::string filename;
  std::string source;
  bool operator==(const DownloadLink&) const = default;
};

struct Insights {
  int64_t paper_id = 0;
  std::optional<std::vector<std::string>> key_claims;
  std::optional<std::string> methodology;
  std::optional<std::vector<std::string>> datasets;
  std::optional<std::string> results_metrics;
  std::optional<std::string> limitations;
  std::optional<std::vector<JsonValue>> prerequisite_concepts;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  JsonMap extras;
  bool operator==(const Insights&) const = default;
};

struct ReferenceEntry {
  std::string key;
  std::optional<std::string> title;
  std::optional<std::string> authors;
  std::optional<int64_t> year;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::optional<int64_t> library_paper_id;
  JsonMap extras;
  bool operator==(const ReferenceEntry&) const = default;
};

struct ReferencesPage {
  std::vector<ReferenceEntry> references;
  int64_t total = 0;
  std::string source;
  std::string index_status;
  std::optional<std::string> next_cursor;
  bool operator==(const ReferencesPage&) const = default;
};

struct EvidenceItem {
  std::optional<int64_t> id;
  std::string kind;
  std::optional<int64_t> paper_id;
  std::optional<std::string> paper_title;
  std::optional<std::string> text;
  std::optional<std::string> note;
  std::optional<std::string> anchor_status;
  std::optional<std::string> title;
  std::optional<std::string> body_md;
  JsonMap extras;
  bool operator==(const EvidenceItem&) const = default;
};

struct EvidencePage {
  std::vector<EvidenceItem> items;
  JsonMap counts;
  int64_t total = 0;
  std::optional<std::string> next_cursor;
  bool operator==(const EvidencePage&) const = default;
};

// Readers at the reader's place, for use inside larger texts. Errors carry
// the reader's wording and position; no partial record is returned.
json::JResult<Paper> read_paper(json::Reader& r);
json::JResult<std::vector<Paper>> read_papers(json::Reader& r);  // a JSON array of papers
json::JResult<TranscriptPage> read_transcript_page(json::Reader& r);
json::JResult<DownloadLink> read_download_link(json::Reader& r);
json::JResult<Insights> read_insights(json::Reader& r);
json::JResult<ReferenceEntry> read_reference_entry(json::Reader& r);
json::JResult<std::vector<ReferenceEntry>> read_reference_entries(json::Reader& r);
json::JResult<ReferencesPage> read_references_page(json::Reader& r);
json::JResult<EvidenceItem> read_evidence_item(json::Reader& r);
json::JResult<std::vector<EvidenceItem>> read_evidence_items(json::Reader& r);
json::JResult<EvidencePage> read_evidence_page(json::Reader& r);

// Whole texts: exactly one value, then only whitespace.
json::JResult<Paper> deserialize_paper(std::string_view text);
json::JResult<std::vector<Paper>> deserialize_papers(std::string_view text);
json::JResult<TranscriptPage> deserialize_transcript_page(std::string_view text);
json::JResult<DownloadLink> deserialize_download_link(std::string_view text);
json::JResult<Insights> deserialize_insights(std::string_view text);
json::JResult<ReferencesPage> deserialize_references_page(std::string_view text);
// A JSON array of reference entries.
json::JResult<std::vector<ReferenceEntry>> deserialize_reference_entry(std::string_view text);
json::JResult<EvidencePage> deserialize_evidence_page(std::string_view text);
// A JSON array of evidence items.
json::JResult<std::vector<EvidenceItem>> deserialize_evidence_item(std::string_view text);

// Field-order forms: every named field (none as null), then extras by key.
json::OrderedJson paper_to_json(const Paper& p);
json::OrderedJson insights_to_json(const Insights& i);
// No whitespace at all: what `meta_json` holds.
std::string paper_compact(const Paper& p);
// Two spaces per level, no final line break: meta.json, citations.json.
std::string paper_pretty(const Paper& p);
std::string papers_pretty(const std::vector<Paper>& papers);
// insights.json.
std::string serialize_insights(const Insights& i);

// Value forms: one object per entry with named and extra keys together in
// ascending byte order (references.json, evidence.json).
JsonValue serialize_reference_entry(const std::vector<ReferenceEntry>& entries);
JsonValue serialize_evidence_item(const std::vector<EvidenceItem>& items);

// The `papers` row of a paper, stamped with `now` (seconds since 1970).
store::PaperRow serialize_paper(const Paper& p, int64_t now);

}  // namespace mo::api
