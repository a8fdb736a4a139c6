// The import pass, the first stage of a pass over a link with `add_pdfs` on:
// the link's PDF entries brought in line with the folder (scan, moved and
// copied files keep their records, new and changed ones identified), the
// PDFs whose paper the project already holds set aside, the rest handed to
// the import requests, and the imports followed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/api/project_records.h"
#include "core/engine/pdf_entries.h"
#include "core/engine/stages.h"
#include "core/sync/identification.h"

namespace mo::engine {

// Identifier text to the paths of the PDFs carrying it: identifiers in byte
// order, paths in the order the pass found them.
using IdentifierPaths = std::map<std::string, std::vector<std::string>>;

// Sending identifiers to the project within the allowance, and following
// what was sent until the service has prepared the papers.
class ImportRequests {
 public:
  virtual ~ImportRequests() = default;
  // Fills the report's sent, added, already_in_library, failed,
  // waiting_for_allowance and pending.
  virtual StageResult<Unit> request_imports(app::Core& core, const store::SyncLink& link,
                                            const IdentifierPaths& paths, bool confirmed,
                                            UpReport& report, std::stop_token stop) = 0;
  virtual StageResult<Unit> follow_imports(app::Core& core, const store::SyncLink& link,
                                           std::stop_token stop) = 0;
};

// Test-hook point: the folder scan has returned; nothing is written yet.
inline constexpr std::string_view kHookImportScanned = "sync.import.scanned";
// Test-hook point: a new or changed PDF is about to be read.
inline constexpr std::string_view kHookImportIdentifying = "sync.import.identifying";
// Test-hook point: the records of moved and copied PDFs are at their new paths.
inline constexpr std::string_view kHookImportCarried = "sync.import.carried";

// The record an identification gives; an identification that failed
// altogether reads as could not be read (io).
sync::PdfRecord record_from_identification(
    const Result<sync::PdfIdentification, std::string>& identified);

// A PDF as identification left it: its record, and the file's facts as the
// identification read them (the scan's when it failed), so that a file
// rewritten between the scan and the read is recorded by what was read.
struct IdentifiedPdf {
  sync::PdfRecord record;
  sync::ScannedFile file;
};
IdentifiedPdf identify_pdf_async(app::Core& core, const store::SyncLink& link,
                                 const sync::ScannedFile& file, sync::PdfIdentifier& identifier);

// "arxiv:…" and "doi:…" of the project's papers (normalised) to the paper's
// id; a later paper replaces an earlier one.
std::unordered_map<std::string, int64_t> project_identifiers(const api::ProjectDetail& project);

// Marks each pair whose identifier is one of the project's as matched with
// that paper, counts it, and returns the pairs left, in order.
std::vector<PathIdent> mark_matched_in_project(store::LibraryStore& store, Clock& clock,
                                               int64_t link_id, std::vector<PathIdent> pairs,
                                               const std::unordered_map<std::string, int64_t>& ids,
                                               UpReport& report);

class ImportPass final : public ImportStage {
 public:
  // `identifier` reads the PDFs; without `requests` nothing is sent or
  // followed (PDFs the project holds are still matched).
  ImportPass(std::shared_ptr<sync::PdfIdentifier> identifier,
             std::shared_ptr<ImportRequests> requests);

  StageResult<UpReport> run_import_pass(app::Core& core, const store::SyncLink& link,
                                        bool confirmed, std::stop_token stop) override;

 private:
  std::shared_ptr<sync::PdfIdentifier> identifier_;
  std::shared_ptr<ImportRequests> requests_;
};

}  // namespace mo::engine
