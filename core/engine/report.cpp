/*
 * Turns the outcome of one pass over a sync link into ordered JSON and into the report type the
 * core takes. sync_run_report_json builds the whole object, with the outcome and the stage reports
 * nested in it, and to_core_report carries that object as its details. The functions share no
 * state and change only what they return.
 */
#include "core/engine/report.h"

#include "core/engine/link_summary.h"

namespace mo::engine {

StageError StageError::from_api(const api::ApiError& e) {
  using K = api::ApiError::Kind;
  // Both kinds end as the same signed-out error with an empty message, so the request's own text
  // survives only on the failed path below.
  if (e.kind == K::SignedOut || e.kind == K::NoCredentials) return signed_out();
  return failed(e.display());
}

json::OrderedJson up_report_json(const UpReport& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["found"] = r.found;
  j["new"] = r.new_files;
  j["changed"] = r.changed;
  j["matched"] = r.matched;
  j["sent"] = r.sent;
  j["added"] = r.added;
  j["already_in_library"] = r.already_in_library;
  j["failed"] = r.failed;
  j["waiting_for_allowance"] = r.waiting_for_allowance;
  j["needs_help"] = r.needs_help;
  j["pending"] = r.pending ? sync::pending_confirmation_json(*r.pending) : json::OrderedJson(nullptr);
  j["skipped"] = sync::skipped_pdfs_json(r.skipped);
  return j;
}

// The optional reports and the summary stay unset here, so the JSON form shows them as null.
SyncRunReport SyncRunReport::already_running(int64_t link_id) {
  SyncRunReport r;
  r.link_id = link_id;
  r.outcome = app::RunOutcome::already_running();
  return r;
}

json::OrderedJson run_outcome_json(const app::RunOutcome& outcome) {
  json::OrderedJson j = json::OrderedJson::object();
  switch (outcome.kind) {
    case app::RunOutcome::Kind::Completed: j["outcome"] = "completed"; break;
    case app::RunOutcome::Kind::AlreadyRunning: j["outcome"] = "already_running"; break;
    case app::RunOutcome::Kind::Paused:
      j["outcome"] = "paused";
      sync::serialize_pause_reason_field(j, outcome.reason);
      break;
  }
  return j;
}

json::OrderedJson sync_run_report_json(const SyncRunReport& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["link_id"] = r.link_id;
  j["outcome"] = run_outcome_json(r.outcome);
  j["up"] = r.up ? up_report_json(*r.up) : json::OrderedJson(nullptr);
  j["mirror"] = r.mirror ? sync::mirror_report_json(*r.mirror) : json::OrderedJson(nullptr);
  j["files"] = r.files ? sync::files_report_json(*r.files) : json::OrderedJson(nullptr);
  serialize_errors_field(j, r.errors);
  j["summary"] = r.summary ? *r.summary : json::OrderedJson(nullptr);
  return j;
}

app::SyncRunReport to_core_report(const SyncRunReport& r) {
  app::SyncRunReport out;
  out.link_id = r.link_id;
  out.outcome = r.outcome;
  // Set only when the import stage gave a report with a pending confirmation; otherwise the field
  // keeps its default.
  if (r.up && r.up->pending) out.awaiting_confirmation = r.up->pending->new_to_library;
  out.details = sync_run_report_json(r);
  return out;
}

}  // namespace mo::engine
