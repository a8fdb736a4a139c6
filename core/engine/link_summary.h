// What the sync pages show of one link, read from the store alone: the link,
// its status, its PDFs counted and listed for the user, and the records the
// last passes left. Also the JSON forms in which the sync commands reply:
// a link, a summary, and the named members a summary shares with the reply
// of a confirmed pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app/command_error.h"
#include "core/app/core.h"
#include "core/base/json.h"
#include "core/engine/report.h"
#include "core/engine/stages.h"
#include "core/store/sync_links.h"
#include "core/sync/files_report.h"
#include "core/sync/identify_row.h"
#include "core/sync/import_records.h"
#include "core/sync/link_error.h"
#include "core/sync/link_status.h"
#include "core/sync/scan.h"

namespace mo::engine {

// "sync.mirror.{}": how many papers the last mirror wrote, and when.
struct MirrorSummary {
  uint64_t papers = 0;
  int64_t synced_at = 0;
  bool operator==(const MirrorSummary&) const = default;
};

struct PdfCounts {
  uint64_t found = 0;
  uint64_t matched = 0;      // matched or added
  uint64_t being_added = 0;  // queued or preparing its text
  uint64_t needs_help = 0;   // failed or needs help
  uint64_t ignored = 0;
  bool operator==(const PdfCounts&) const = default;
};

struct LinkSummary {
  store::SyncLink link;
  sync::LinkStatus status;
  PdfCounts pdfs;
  std::vector<sync::IdentifyRow> being_added;
  std::vector<sync::IdentifyRow> needs_help;
  std::optional<sync::AllowanceInfo> allowance;
  std::optional<sync::PendingConfirmation> pending;
  std::vector<sync::SkippedPdf> skipped;
  std::optional<MirrorSummary> mirror;
  std::optional<sync::FilesReport> files;
};

// Strict readers of the stored records: exactly one JSON value, a key given
// twice or a value of the wrong type makes the record unreadable, keys the
// record does not know are passed over.
std::optional<sync::AllowanceInfo> read_allowance_info(std::string_view text);
std::optional<sync::PendingConfirmation> read_pending_confirmation(std::string_view text);
std::optional<MirrorSummary> read_mirror_summary(std::string_view text);

// Only the link itself is required: anything else that cannot be read is
// left out (no PDFs, idle, absent records, no skipped PDFs).
Result<LinkSummary, sync::LinkError> load_link_summary(app::Core& core, int64_t link_id);

// The sync_summary command's body: the id checked first, errors as the page sees them.
app::CommandResult<LinkSummary> sync_summary(app::Core& core, int64_t link_id);

// ---- the JSON forms

// The compact form of sync_link_json (links.h).
std::string serialize_sync_link(const store::SyncLink& link);
// "link", "status", "pdfs", "being_added", "needs_help", then the five
// records through the member writers below.
json::OrderedJson link_summary_json(const LinkSummary& s);
std::string serialize_link_summary(const LinkSummary& s);

// Members shared by the summary and the confirmed pass's reply: each adds
// its key to `obj` after those already there, absent values as null.
void serialize_skipped_field(json::OrderedJson& obj, const std::vector<sync::SkippedPdf>& v);
void serialize_errors_field(json::OrderedJson& obj, const std::vector<StageFailure>& v);
void serialize_not_saved_field(json::OrderedJson& obj,
                               const std::vector<std::pair<int64_t, std::string>>& v);
void serialize_files_field(json::OrderedJson& obj, const std::optional<sync::FilesReport>& v);
void serialize_summary_field(json::OrderedJson& obj, const std::optional<LinkSummary>& v);
void serialize_allowance_field(json::OrderedJson& obj, const std::optional<sync::AllowanceInfo>& v);
void serialize_mirror_field(json::OrderedJson& obj, const std::optional<MirrorSummary>& v);
void serialize_pending_field(json::OrderedJson& obj,
                             const std::optional<sync::PendingConfirmation>& v);

// The summary read at the end of every pass.
class StoreSummaryReader final : public SummaryReader {
 public:
  Result<json::OrderedJson, sync::LinkError> load_link_summary(app::Core& core,
                                                               int64_t link_id) override;
};

}  // namespace mo::engine
