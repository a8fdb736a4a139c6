// The state of one PDF of a linked folder and its JSON form, as kept in the
// `state` column of the PDF's sync entry. What is written must read back
// unchanged, so the writer and the strict reader below are one format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/pdf/read.h"
#include "core/sync/identifier.h"

namespace mo::sync {

// Where a PDF stands in the sync; the JSON texts are the snake_case names.
enum class PdfState : uint8_t { Matched, Queued, PreparingText, Added, Failed, NeedsHelp, Ignored };

// Why reading a PDF failed, as the reader tells it.
using pdf::ReadFailure;

// Why a PDF needs the user's help; `failure` belongs to CouldNotRead only.
struct NeedsHelpWhy {
  enum class Kind : uint8_t { Unidentified, Ambiguous, CouldNotRead };
  Kind kind = Kind::Unidentified;
  ReadFailure failure = ReadFailure::Io;

  static NeedsHelpWhy unidentified() { return {Kind::Unidentified, ReadFailure::Io}; }
  static NeedsHelpWhy ambiguous() { return {Kind::Ambiguous, ReadFailure::Io}; }
  static NeedsHelpWhy could_not_read(ReadFailure f) { return {Kind::CouldNotRead, f}; }

  bool operator==(const NeedsHelpWhy& o) const {
    return kind == o.kind && (kind != Kind::CouldNotRead || failure == o.failure);
  }
};

struct PdfRecord {
  PdfState state = PdfState::Queued;
  std::optional<std::string> ident;    // "arxiv:…" or "doi:…"
  std::optional<IdSource> source;      // none when typed by the user or no identifier
  std::vector<Identifier> candidates;  // the tied identifiers of an ambiguous PDF
  std::optional<NeedsHelpWhy> why;     // set with NeedsHelp
  std::optional<std::string> detail;   // a message for the user
  std::optional<int64_t> paper_id;     // the paper the PDF matched or became
  bool manual = false;                 // the identifier was typed by the user
  bool sent = false;                   // the service accepted its import
  bool waiting = false;                // waits for room in the import allowance
  bool operator==(const PdfRecord&) const = default;
};

std::string_view pdf_state_text(PdfState s);
std::string_view read_failure_text(ReadFailure f);

// {"kind":…,"value":…,"source":…}: one identifier as records hold it.
json::OrderedJson identifier_json(const Identifier& id);

// Compact JSON with all ten fields in declaration order, absent values as
// null. Invalid UTF-8 in a text is written as U+FFFD, so every stored record
// reads back. Writing into memory does not fail.
std::string serialize_pdf_record(const PdfRecord& r);

// Strict reading of a stored record: exactly one JSON object, each known key
// at most once, unknown keys skipped, required fields present, exact types.
// Any deviation fails the whole read with the reader's positioned message.
json::JResult<PdfRecord> deserialize_pdf_record(std::string_view text);

// Writes the state's text under `key` of the object being written, so other
// records (the rows the pages show) use the same seven texts.
void serialize_pdf_state(json::OrderedJson& object, std::string_view key, PdfState s);
// The state a text names; any other text is "unknown variant `…`, expected one of …".
Result<PdfState, std::string> deserialize_pdf_state(std::string_view text);

// Reads the optional `why` value where the reader stands: null,
// "unidentified", "ambiguous" or {"could_not_read":"<failure>"}.
json::JResult<std::optional<NeedsHelpWhy>> deserialize_needs_help_why(json::Reader& reader);

}  // namespace mo::sync
