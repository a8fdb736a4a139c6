// What one pass over a sync link gives back: how each stage ended, the
// reports of the stages that ran, the failures in stage order and the link's
// summary, and the reply form the pages receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/api/errors.h"
#include "core/app/sync_engine.h"
#include "core/base/json.h"
#include "core/sync/files_report.h"
#include "core/sync/import_records.h"
#include "core/sync/mirror_report.h"
#include "core/sync/scan.h"

namespace mo::engine {

// How a stage ends when it has no report.
struct StageError {
  enum class Kind { SignedOut, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed

  static StageError signed_out() { return {Kind::SignedOut, {}}; }
  static StageError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  // The pass was asked to stop before it was done.
  static StageError stopped() { return failed("the sync was stopped"); }
  // A service request's error: a session that is gone (signed out, no
  // credentials) pauses the pass; anything else fails the stage with its text.
  static StageError from_api(const api::ApiError& e);

  bool is_signed_out() const { return kind == Kind::SignedOut; }
  bool operator==(const StageError&) const = default;
};

template <class T>
using StageResult = Result<T, StageError>;

// One failed stage: the link option that turns it on ("add_pdfs", "mirror",
// "files") and its failure text.
struct StageFailure {
  std::string option;
  std::string message;
  bool operator==(const StageFailure&) const = default;
};

// The import pass's counts and what it left for the user.
struct UpReport {
  uint64_t found = 0;
  uint64_t new_files = 0;  // "new"
  uint64_t changed = 0;
  uint64_t matched = 0;
  uint64_t sent = 0;
  uint64_t added = 0;
  uint64_t already_in_library = 0;
  uint64_t failed = 0;
  uint64_t waiting_for_allowance = 0;
  uint64_t needs_help = 0;
  std::optional<sync::PendingConfirmation> pending;
  std::vector<sync::SkippedPdf> skipped;
  bool operator==(const UpReport&) const = default;
};

// The twelve keys in order; `pending` null when there is none.
json::OrderedJson up_report_json(const UpReport& r);

struct SyncRunReport {
  int64_t link_id = 0;
  app::RunOutcome outcome;
  std::optional<UpReport> up;
  std::optional<sync::MirrorReport> mirror;
  std::optional<sync::FilesReport> files;
  std::vector<StageFailure> errors;          // in stage order
  std::optional<json::OrderedJson> summary;  // the link's summary, as the page reads it

  // A pass that found the link's lock taken: the id and the outcome only.
  static SyncRunReport already_running(int64_t link_id);
};

// {"outcome":"completed"}, {"outcome":"already_running"} or
// {"outcome":"paused","reason":…}.
json::OrderedJson run_outcome_json(const app::RunOutcome& outcome);
// link_id, outcome, up, mirror, files, errors, summary: absent values null.
json::OrderedJson sync_run_report_json(const SyncRunReport& r);
// The form the core's callers take: the outcome, the papers held back for a
// confirmation, and the whole report as JSON.
app::SyncRunReport to_core_report(const SyncRunReport& r);

}  // namespace mo::engine
