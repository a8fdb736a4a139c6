// The state of one PDF of a linked folder, as kept in the PDF's sync entry.
// For now a small stand-in carrying the state, the chosen identifier and the
// paper it became; the identification code brings the full record and its
// reader, and keeps `serialize_pdf_record` as the one writer the store calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mo::sync {

struct PdfRecord {
  std::string state = "queued";          // "matched", "queued", "added", "failed", …
  std::optional<std::string> ident;      // "arxiv:…" or "doi:…"
  std::optional<int64_t> paper_id;
  bool operator==(const PdfRecord&) const = default;
};

// Compact JSON, fields in declaration order, absent values as null. Writing
// into memory does not fail.
std::string serialize_pdf_record(const PdfRecord& r);

}  // namespace mo::sync
