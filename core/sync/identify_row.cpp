/*
 * Turns a stored PdfRecord into the row shown to the user, and that row into JSON.
 * build_identify_row copies the plain fields and puts state, sources and detail into words through
 * the small functions above it; identify_row_json then writes the finished row without consulting
 * the record again.
 */
#include "core/sync/identify_row.h"

#include <array>

#include <fmt/format.h>

#include "core/sync/ids.h"

namespace mo::sync {

namespace {

// In the order of PdfState and ReadFailure.
constexpr std::array<std::string_view, 7> kStateWords = {
    "in the project", "queued", "preparing text", "added", "failed", "needs help", "ignored"};
// Looked up by enum value, so a change to ReadFailure's order or members must be made here too.
constexpr std::array<std::string_view, 7> kFailureNames = {
    "Empty", "TooLarge", "NotPdf", "Encrypted", "Malformed", "TimedOut", "Io"};

// The first that applies wins: the record's own detail, then the wait for allowance, then the
// reason help is needed. Other records have no detail line.
std::optional<std::string> detail_of(const PdfRecord& r) {
  if (r.detail) return r.detail;
  if (r.waiting) return std::string("waiting for room in your 30-day allowance");
  if (r.state != PdfState::NeedsHelp || !r.why) return std::nullopt;
  switch (r.why->kind) {
    case NeedsHelpWhy::Kind::Unidentified: return std::string("no arXiv id or DOI found; type one");
    case NeedsHelpWhy::Kind::Ambiguous: return std::string("several ids found; choose one");
    case NeedsHelpWhy::Kind::CouldNotRead:
      return fmt::format("could not be read ({}); type an id", read_failure_name(r.why->failure));
  }
  return std::nullopt;
}

}  // namespace

// Indexes without a range check, so each PdfState value needs its word in the table.
std::string_view pdf_state_word(PdfState s) { return kStateWords[static_cast<size_t>(s)]; }

std::string_view read_failure_name(ReadFailure f) { return kFailureNames[static_cast<size_t>(f)]; }

std::string id_source_text(const IdSource& source) {
  switch (source.kind) {
    case IdSource::Kind::FileName: return "found in the file name";
    case IdSource::Kind::Info: return "found in the PDF's properties";
    case IdSource::Kind::Xmp: return "found in the PDF's metadata";
    case IdSource::Kind::Page:
      if (source.page == 1) return "found on the first page";
      return fmt::format("found on page {}", source.page);
  }
  return {};
}

IdentifyRow build_identify_row(std::string_view path, const PdfRecord& r) {
  IdentifyRow row;
  row.path = std::string(path);
  row.state = r.state;
  row.word = std::string(pdf_state_word(r.state));
  row.identifier = r.ident;
  // Without a stored source the field stays empty and is written as null.
  if (r.source) row.source = id_source_text(*r.source);
  row.candidates.reserve(r.candidates.size());
  for (const Identifier& c : r.candidates)
    row.candidates.push_back({identifier_text(c.kind, c.value), id_source_text(c.source)});
  row.detail = detail_of(r);
  row.manual = r.manual;
  return row;
}

json::OrderedJson identify_row_json(const IdentifyRow& row) {
  // Keys are written in the order they are assigned, so moving a line changes the output.
  json::OrderedJson j = json::OrderedJson::object();
  j["path"] = row.path;
  serialize_pdf_state(j, "state", row.state);
  j["word"] = row.word;
  j["identifier"] = json::nullable(row.identifier);
  j["source"] = json::nullable(row.source);
  // Built even when there are no candidates, so readers get an empty array, not null.
  json::OrderedJson candidates = json::OrderedJson::array();
  for (const IdentifyCandidate& c : row.candidates) {
    json::OrderedJson o = json::OrderedJson::object();
    o["identifier"] = c.identifier;
    o["source"] = c.source;
    candidates.push_back(std::move(o));
  }
  j["candidates"] = std::move(candidates);
  j["detail"] = json::nullable(row.detail);
  j["manual"] = row.manual;
  return j;
}

std::string serialize_identify_row(const IdentifyRow& row) { return json::to_compact(identify_row_json(row)); }

}  // namespace mo::sync
