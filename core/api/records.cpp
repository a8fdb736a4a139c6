/*
 * Reads papers, transcripts, download links, insights, references and evidence from JSON, and
 * writes some of them back as JSON or as a store row. Reading goes through field tables and
 * read_record. Paper, Insights, ReferenceEntry and EvidenceItem also collect unnamed keys in their
 * extras, and their writers put those keys back, so fields this code does not know survive a read
 * and a write. A field added to one of these four therefore needs both a table entry and a line in
 * its writer.
 */
#include "core/api/records.h"

#include <array>

#include "core/api/record_reading.h"

namespace mo::api {

using detail::FieldSpec;
using detail::read_field;
using detail::read_list;
using detail::read_record;
using detail::read_whole;
using json::JResult;
using json::OrderedJson;
using json::Reader;

namespace {

// Because Paper keeps extras, it is read from an object only and the order of this table does not
// affect the result. A key taken out of the table would not be lost but would land in extras.
const std::array<FieldSpec<Paper>, 13> kPaperFields = {
    MO_RECORD_FIELD(Paper, id),           MO_RECORD_FIELD(Paper, title),
    MO_RECORD_FIELD(Paper, authors),      MO_RECORD_FIELD(Paper, abstract),
    MO_RECORD_FIELD(Paper, categories),   MO_RECORD_FIELD(Paper, source),
    MO_RECORD_FIELD(Paper, arxiv_id),     MO_RECORD_FIELD(Paper, doi),
    MO_RECORD_FIELD(Paper, license),      MO_RECORD_FIELD(Paper, pdf_url),
    MO_RECORD_FIELD(Paper, published_date), MO_RECORD_FIELD(Paper, created_at),
    MO_RECORD_FIELD(Paper, citation_count),
};

// This record keeps no extras, so the array form is accepted and the order of entries decides
// which value goes where.
const std::array<FieldSpec<TranscriptPage>, 9> kTranscriptFields = {
    MO_RECORD_FIELD(TranscriptPage, status),      MO_RECORD_FIELD(TranscriptPage, markdown),
    MO_RECORD_FIELD(TranscriptPage, offset),      MO_RECORD_FIELD(TranscriptPage, next_offset),
    MO_RECORD_FIELD(TranscriptPage, total_chars), MO_RECORD_FIELD(TranscriptPage, reason),
    MO_RECORD_FIELD(TranscriptPage, source_url),  MO_RECORD_FIELD(TranscriptPage, license),
    MO_RECORD_FIELD(TranscriptPage, pdf_url),
};

const std::array<FieldSpec<DownloadLink>, 4> kDownloadLinkFields = {
    MO_RECORD_FIELD(DownloadLink, format),
    MO_RECORD_FIELD(DownloadLink, url),
    MO_RECORD_FIELD(DownloadLink, filename),
    MO_RECORD_FIELD(DownloadLink, source),
};

const std::array<FieldSpec<Insights>, 9> kInsightsFields = {
    MO_RECORD_FIELD(Insights, paper_id),
    MO_RECORD_FIELD(Insights, key_claims),
    MO_RECORD_FIELD(Insights, methodology),
    MO_RECORD_FIELD(Insights, datasets),
    MO_RECORD_FIELD(Insights, results_metrics),
    MO_RECORD_FIELD(Insights, limitations),
    MO_RECORD_FIELD(Insights, prerequisite_concepts),
    MO_RECORD_FIELD(Insights, created_at),
    MO_RECORD_FIELD(Insights, updated_at),
};

const std::array<FieldSpec<ReferenceEntry>, 7> kReferenceEntryFields = {
    MO_RECORD_FIELD(ReferenceEntry, key),      MO_RECORD_FIELD(ReferenceEntry, title),
    MO_RECORD_FIELD(ReferenceEntry, authors),  MO_RECORD_FIELD(ReferenceEntry, year),
    MO_RECORD_FIELD(ReferenceEntry, doi),      MO_RECORD_FIELD(ReferenceEntry, arxiv_id),
    MO_RECORD_FIELD(ReferenceEntry, library_paper_id),
};

// The page itself skips unknown keys, while each of its references keeps them, since
// read_reference_entry passes an extras member.
const std::array<FieldSpec<ReferencesPage>, 5> kReferencesPageFields = {
    MO_RECORD_LIST(ReferencesPage, references, read_reference_entry),
    MO_RECORD_FIELD(ReferencesPage, total),
    MO_RECORD_FIELD(ReferencesPage, source),
    MO_RECORD_FIELD(ReferencesPage, index_status),
    MO_RECORD_FIELD(ReferencesPage, next_cursor),
};

const std::array<FieldSpec<EvidenceItem>, 9> kEvidenceItemFields = {
    MO_RECORD_FIELD(EvidenceItem, id),          MO_RECORD_FIELD(EvidenceItem, kind),
    MO_RECORD_FIELD(EvidenceItem, paper_id),    MO_RECORD_FIELD(EvidenceItem, paper_title),
    MO_RECORD_FIELD(EvidenceItem, text),        MO_RECORD_FIELD(EvidenceItem, note),
    MO_RECORD_FIELD(EvidenceItem, anchor_status), MO_RECORD_FIELD(EvidenceItem, title),
    MO_RECORD_FIELD(EvidenceItem, body_md),
};

const std::array<FieldSpec<EvidencePage>, 4> kEvidencePageFields = {
    MO_RECORD_LIST(EvidencePage, items, read_evidence_item),
    MO_RECORD_FIELD(EvidencePage, counts),
    MO_RECORD_FIELD(EvidencePage, total),
    MO_RECORD_FIELD(EvidencePage, next_cursor),
};

// Extras follow the named fields in key order. A key that collides with a
// named field (only possible for a record built by hand) never overwrites it.
void append_extras(OrderedJson& obj, const JsonMap& extras) {
  // A named field that was written as null counts as present too. With extras "doi" and "venue" on
  // a paper, only "venue" is added, even if the paper's own doi is none.
  for (const auto& [k, v] : extras)
    if (!obj.contains(k)) obj[k] = OrderedJson(v);
}

// The counterpart of append_extras for values whose objects are held in key order: here the extras
// end up sorted among the named fields instead of after them.
void merge_extras(JsonValue& obj, const JsonMap& extras) {
  for (const auto& [k, v] : extras)
    if (!obj.contains(k)) obj[k] = v;
}

// Keeps "not given" apart from "given but empty": none becomes null, and an empty list becomes an
// empty array.
OrderedJson text_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const auto& s : *v) arr.push_back(s);
  return arr;
}

}  // namespace

// ---------------------------------------------------------------- readers

JResult<Paper> read_paper(Reader& r) {
  // Passing the extras member is what switches read_record to the object-only form and makes it
  // keep unnamed keys.
  return read_record(r, "struct Paper", kPaperFields, &Paper::extras);
}

JResult<std::vector<Paper>> read_papers(Reader& r) {
  std::vector<Paper> out;
  // One element that does not read fails the whole list, so a caller never gets a partial one.
  MO_TRY(read_list(r, out, read_paper));
  return out;
}

JResult<TranscriptPage> read_transcript_page(Reader& r) {
  return read_record(r, "struct TranscriptPage", kTranscriptFields);
}

JResult<DownloadLink> read_download_link(Reader& r) {
  return read_record(r, "struct DownloadLink", kDownloadLinkFields);
}

JResult<Insights> read_insights(Reader& r) {
  return read_record(r, "struct Insights", kInsightsFields, &Insights::extras);
}

JResult<ReferenceEntry> read_reference_entry(Reader& r) {
  return read_record(r, "struct ReferenceEntry", kReferenceEntryFields, &ReferenceEntry::extras);
}

JResult<std::vector<ReferenceEntry>> read_reference_entries(Reader& r) {
  std::vector<ReferenceEntry> out;
  MO_TRY(read_list(r, out, read_reference_entry));
  return out;
}

JResult<ReferencesPage> read_references_page(Reader& r) {
  return read_record(r, "struct ReferencesPage", kReferencesPageFields);
}

JResult<EvidenceItem> read_evidence_item(Reader& r) {
  return read_record(r, "struct EvidenceItem", kEvidenceItemFields, &EvidenceItem::extras);
}

JResult<std::vector<EvidenceItem>> read_evidence_items(Reader& r) {
  std::vector<EvidenceItem> out;
  MO_TRY(read_list(r, out, read_evidence_item));
  return out;
}

JResult<EvidencePage> read_evidence_page(Reader& r) {
  return read_record(r, "struct EvidencePage", kEvidencePageFields);
}

// The deserialize functions add to a reader the check that nothing but whitespace follows the
// value. Text such as "{} {}" is therefore an error here, though read_paper alone would stop after
// the first object.
JResult<Paper> deserialize_paper(std::string_view text) { return read_whole(text, read_paper); }
JResult<std::vector<Paper>> deserialize_papers(std::string_view text) {
  return read_whole(text, read_papers);
}
JResult<TranscriptPage> deserialize_transcript_page(std::string_view text) {
  return read_whole(text, read_transcript_page);
}
JResult<DownloadLink> deserialize_download_link(std::string_view text) {
  return read_whole(text, read_download_link);
}
JResult<Insights> deserialize_insights(std::string_view text) {
  return read_whole(text, read_insights);
}
JResult<ReferencesPage> deserialize_references_page(std::string_view text) {
  return read_whole(text, read_references_page);
}
// Expects an array of entries despite the singular name; a lone object is an error. The same holds
// for deserialize_evidence_item.
JResult<std::vector<ReferenceEntry>> deserialize_reference_entry(std::string_view text) {
  return read_whole(text, read_reference_entries);
}
JResult<EvidencePage> deserialize_evidence_page(std::string_view text) {
  return read_whole(text, read_evidence_page);
}
JResult<std::vector<EvidenceItem>> deserialize_evidence_item(std::string_view text) {
  return read_whole(text, read_evidence_items);
}

// ---------------------------------------------------------------- writers

OrderedJson paper_to_json(const Paper& p) {
  // The order of these assignments is the order of the keys in the written text. Absent optional
  // fields are written as null and not left out, and the reader turns null back into none.
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["title"] = p.title;
  o["authors"] = p.authors;
  o["abstract"] = p.abstract;
  o["categories"] = p.categories;
  o["source"] = p.source;
  o["arxiv_id"] = json::nullable(p.arxiv_id);
  o["doi"] = json::nullable(p.doi);
  o["license"] = json::nullable(p.license);
  o["pdf_url"] = json::nullable(p.pdf_url);
  o["published_date"] = json::nullable(p.published_date);
  o["created_at"] = p.created_at;
  o["citation_count"] = p.citation_count;
  // Extras must come last, because append_extras tells a collision by the named keys already being
  // there.
  append_extras(o, p.extras);
  return o;
}

OrderedJson insights_to_json(const Insights& i) {
  OrderedJson o = OrderedJson::object();
  o["paper_id"] = i.paper_id;
  o["key_claims"] = text_list(i.key_claims);
  o["methodology"] = json::nullable(i.methodology);
  o["datasets"] = text_list(i.datasets);
  o["results_metrics"] = json::nullable(i.results_metrics);
  o["limitations"] = json::nullable(i.limitations);
  // text_list takes only lists of strings, so this list is converted element by element here, with
  // the same split between null and an empty array.
  if (i.prerequisite_concepts) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& v : *i.prerequisite_concepts) arr.push_back(OrderedJson(v));
    o["prerequisite_concepts"] = std::move(arr);
  } else {
    o["prerequisite_concepts"] = nullptr;
  }
  o["created_at"] = json::nullable(i.created_at);
  o["updated_at"] = json::nullable(i.updated_at);
  append_extras(o, i.extras);
  return o;
}

std::string paper_compact(const Paper& p) { return json::to_compact(paper_to_json(p)); }

std::string paper_pretty(const Paper& p) { return json::to_pretty(paper_to_json(p)); }

// Collects the papers into one array before formatting, so the result is a single JSON text that
// deserialize_papers can read back.
std::string papers_pretty(const std::vector<Paper>& papers) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& p : papers) arr.push_back(paper_to_json(p));
  return json::to_pretty(arr);
}

std::string serialize_insights(const Insights& i) { return json::to_pretty(insights_to_json(i)); }

// Gives a JSON value and not text, leaving the formatting to the caller. The objects are held in
// key order, so the order of the assignments below has no effect on the result.
JsonValue serialize_reference_entry(const std::vector<ReferenceEntry>& entries) {
  JsonValue arr = JsonValue::array();
  for (const auto& e : entries) {
    JsonValue o = JsonValue::object();
    o["key"] = e.key;
    // The explicit JsonValue argument makes nullable build the key-ordered type used here, where
    // the paper and insights writers use its default.
    o["title"] = json::nullable<JsonValue>(e.title);
    o["authors"] = json::nullable<JsonValue>(e.authors);
    o["year"] = json::nullable<JsonValue>(e.year);
    o["doi"] = json::nullable<JsonValue>(e.doi);
    o["arxiv_id"] = json::nullable<JsonValue>(e.arxiv_id);
    o["library_paper_id"] = json::nullable<JsonValue>(e.library_paper_id);
    // Runs after the named fields are set, so an extra with the same key is passed over and cannot
    // replace one.
    merge_extras(o, e.extras);
    arr.push_back(std::move(o));
  }
  return arr;
}

// Follows the same pattern as serialize_reference_entry. Only kind is written directly; the other
// named fields become null when absent, so each named key is present in each object.
JsonValue serialize_evidence_item(const std::vector<EvidenceItem>& items) {
  JsonValue arr = JsonValue::array();
  for (const auto& e : items) {
    JsonValue o = JsonValue::object();
    o["id"] = json::nullable<JsonValue>(e.id);
    o["kind"] = e.kind;
    o["paper_id"] = json::nullable<JsonValue>(e.paper_id);
    o["paper_title"] = json::nullable<JsonValue>(e.paper_title);
    o["text"] = json::nullable<JsonValue>(e.text);
    o["note"] = json::nullable<JsonValue>(e.note);
    o["anchor_status"] = json::nullable<JsonValue>(e.anchor_status);
    o["title"] = json::nullable<JsonValue>(e.title);
    o["body_md"] = json::nullable<JsonValue>(e.body_md);
    merge_extras(o, e.extras);
    arr.push_back(std::move(o));
  }
  return arr;
}

// Fills the row's columns from the paper and stores the whole paper again as compact JSON in
// meta_json. The categories, source, created_at, citation_count and extras are set nowhere else in
// the row, so they can be recovered only from that text.
store::PaperRow serialize_paper(const Paper& p, int64_t now) {
  store::PaperRow row;
  row.id = p.id;
  row.title = p.title;
  row.authors = p.authors;
  row.abstract = p.abstract;
  row.arxiv_id = p.arxiv_id;
  row.doi = p.doi;
  row.license = p.license;
  row.pdf_url = p.pdf_url;
  row.published_date = p.published_date;
  // The writer replaces bad UTF-8 rather than failing; the guard only keeps
  // a library exception (out of memory) from escaping with a half row.
  try {
    row.meta_json = paper_compact(p);
  } catch (const std::exception&) {
    // An empty object keeps the column valid JSON, and read_paper accepts it as a paper with all
    // defaults. The columns set above stay filled, so the row still names its paper.
    row.meta_json = "{}";
  }
  // The time comes from the caller and is stored unchanged; it is not the paper's own created_at.
  row.updated_at = now;
  return row;
}

}  // namespace mo::api
