// One PDF of a linked folder as the user sees it: its state in words, the
// identifier and where it was found, the tied candidates, and one line that
// says what is going on or what to do. Built from the stored PdfRecord.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/sync/identifier.h"
#include "core/sync/pdf_record.h"

namespace mo::sync {

struct IdentifyCandidate {
  std::string identifier;  // "arxiv:…" / "doi:…"
  std::string source;      // id_source_text of where it was found
  bool operator==(const IdentifyCandidate&) const = default;
};

struct IdentifyRow {
  std::string path;  // relative to the linked folder, as the caller gave it
  PdfState state = PdfState::Queued;
  std::string word;
  std::optional<std::string> identifier;
  std::optional<std::string> source;
  std::vector<IdentifyCandidate> candidates;
  std::optional<std::string> detail;
  bool manual = false;
  bool operator==(const IdentifyRow&) const = default;
};

// The row for the PDF at `path` with record `r`. Never fails.
IdentifyRow build_identify_row(std::string_view path, const PdfRecord& r);

// "found in the file name", "found on the first page", "found on page 3", …
std::string id_source_text(const IdSource& source);
// The state in words: "in the project", "queued", "needs help", …
std::string_view pdf_state_word(PdfState s);
// The failure's own name, as it stands in "could not be read (TimedOut); …".
std::string_view read_failure_name(ReadFailure f);

// path, state, word, identifier, source, candidates, detail, manual, in this
// order; absent values as null. Writing does not fail.
json::OrderedJson identify_row_json(const IdentifyRow& row);
std::string serialize_identify_row(const IdentifyRow& row);

}  // namespace mo::sync
