// Identifying one PDF of a folder: its SHA-256, size and time, and the one
// arXiv id or DOI that names the paper, looked for in the file's name, then
// the PDF's Info strings, its XMP packet and the text of its first pages up
// to the reference list. The first source that yields anything decides.
// Nothing here talks to the service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"
#include "core/base/result.h"
#include "core/sync/identifier.h"
#include "core/sync/ids.h"
#include "core/pdf/read_limits.h"
#include "core/pdf/read.h"
#include "core/sync/pdf_record.h"

namespace mo::sync {

// What identification found.
struct IdOutcome {
  enum class Kind : uint8_t { Matched, Ambiguous, Unidentified, CouldNotRead };
  Kind kind = Kind::Unidentified;
  // Matched: the one identifier. Ambiguous: two or more, in their fixed order.
  std::vector<Identifier> ids;
  ReadFailure failure = ReadFailure::Io;  // CouldNotRead only

  static IdOutcome matched(Identifier id);
  static IdOutcome ambiguous(std::vector<Identifier> ids);
  static IdOutcome unidentified() { return {}; }
  static IdOutcome could_not_read(ReadFailure f);

  bool operator==(const IdOutcome& o) const {
    return kind == o.kind && ids == o.ids && (kind != Kind::CouldNotRead || failure == o.failure);
  }
};

struct PdfIdentification {
  std::string sha256;  // of the whole file, 64 lowercase hexadecimal digits
  IdOutcome outcome;
  uint64_t size = 0;   // from the open file when identification began
  int64_t mtime = 0;   // file_time_nanos of its modification time
  bool operator==(const PdfIdentification&) const = default;
};

// The file could not be opened, was not a regular file, or could not be read
// through while hashing. `text` is the system's text, or "not a regular file".
struct FileError {
  enum class Kind : uint8_t { InvalidInput, NotFound, PermissionDenied, Other };
  Kind kind = Kind::Other;
  std::string text;

  static FileError from_errno(int err);
  static FileError not_regular_file() { return {Kind::InvalidInput, "not a regular file"}; }
  std::string display() const { return text; }
  bool operator==(const FileError&) const = default;
};

// Identifies the file at `path` (a link is followed). Blocks, for up to the
// time limit of one PDF read: call it from a blocking worker. A pipe, device
// or folder is "not a regular file" at once, never waited on.
Result<PdfIdentification, FileError> identify_pdf_file(const std::filesystem::path& path,
                                                       const pdf::PdfLimits& limits,
                                                       const pdf::PdfReaderProgram& reader = {});

// ---- the steps, for the tests and the developer tool

// One source's candidates: the first of equal identifier texts is kept; one
// gives Matched, several Ambiguous in the byte order of their identifier
// texts, none nullopt.
std::optional<IdOutcome> resolve_candidates(std::span<const IdCandidate> candidates, IdSource source);

// The file-name stage over the last component of `path`.
std::optional<IdOutcome> identify_from_file_name(const std::filesystem::path& path);
// The same over a name already taken from its path (valid UTF-8).
std::optional<IdOutcome> identify_from_name(std::string_view name);

// The Info strings, then the XMP packet, then the pages up to a reference
// heading, each page's candidates weighted; never CouldNotRead.
IdOutcome identify_from_pdf(const pdf::PdfText& text);

// A line that starts the reference list ("References", "7. REFERENCES:",
// "Bibliography", ...).
bool is_reference_heading(std::string_view line);

// Rewinds `file` and reads it whole, at most `max_pdf_bytes` + 1 bytes;
// `reserve` bytes are set aside first. Closes the file on every path.
Result<std::string, FileError> read_pdf_bytes(Fd file, uint64_t max_pdf_bytes, uint64_t reserve = 0);

}  // namespace mo::sync
