/*
 * Runs the sync passes of one link under its run lock. run_pass takes the lock or, when it is
 * taken, sets the `again` flag for the holder and returns at once. The holder loops: it clears the
 * flag, reads the link afresh and hands it to run_link_stages, which runs import, mirror and files
 * in that order and publishes the resulting status. The stage endings meet in one SyncRunReport,
 * whose outcome helps decide whether the loop goes round again.
 */
#include "core/engine/pass.h"

#include <filesystem>

#include "core/app/contexts.h"
#include "core/base/test_hook.h"

namespace mo::engine {

namespace {

// Releases the link's run lock when the holder leaves, whichever way.
class HeldRun {
 public:
  // The run must already be locked, since the destructor unlocks it without asking; the shared
  // pointer keeps it alive until then.
  explicit HeldRun(std::shared_ptr<app::LinkRun> run) : run_(std::move(run)) {}
  ~HeldRun() { run_->unlock(); }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  app::LinkRun& run() { return *run_; }

 private:
  std::shared_ptr<app::LinkRun> run_;
};

// Runs one stage and files its ending in the report. True when the stage
// found the user signed out.
template <class T>
bool file_stage(StageResult<T> result, std::optional<T>& slot, std::string_view option,
                std::vector<StageFailure>& errors) {
  if (result) {
    slot = std::move(*result);
    return false;
  }
  // Sign-out is kept out of `errors`, so the pass ends as paused; any other failure is filed and
  // lets the later stages run.
  if (result.error().is_signed_out()) return true;
  errors.push_back(StageFailure{std::string(option), std::move(result.error().message)});
  return false;
}

}  // namespace

bool linked_folder_exists(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(folder), ec) && !ec;
}

LinkSyncEngine::LinkSyncEngine(app::Core& core, EngineStages stages)
    : core_(core), stages_(std::move(stages)) {}

SyncRunReport LinkSyncEngine::run_link_stages(const store::SyncLink& link, bool confirmed,
                                              std::stop_token stop) {
  const app::SyncContext& ctx = *core_.sync;
  SyncRunReport report;
  report.link_id = link.id;

  if (!linked_folder_exists(link.folder)) {
    app::publish_link_status(ctx, link.id, sync::LinkStatus::paused(sync::PauseReason::FolderNotFound));
    report.outcome = app::RunOutcome::paused(sync::PauseReason::FolderNotFound);
  } else {
    app::publish_link_status(ctx, link.id, sync::LinkStatus::syncing(sync::SyncStage::Starting, 0, 0));
    test_hook(kHookPassStarted);
    bool signed_out = false;
    bool stopped = false;
    // Once signed_out is true this returns false, so no later file_stage result can overwrite it.
    // A stop is noted here only when a stage was due; one arriving during the last stage is caught
    // by the check after the stages.
    auto go_on = [&](bool option, const auto& stage) {
      if (!option || !stage || signed_out) return false;
      if (stop.stop_requested()) stopped = true;
      return !stopped;
    };
    if (go_on(link.options.add_pdfs, stages_.import))
      signed_out = file_stage(stages_.import->run_import_pass(core_, link, confirmed, stop),
                              report.up, "add_pdfs", report.errors);
    if (go_on(link.options.mirror, stages_.mirror))
      signed_out = file_stage(stages_.mirror->mirror_project(core_, link, stop), report.mirror,
                              "mirror", report.errors);
    if (go_on(link.options.files, stages_.files))
      signed_out = file_stage(stages_.files->sync_project_files(core_, link, stop), report.files,
                              "files", report.errors);

    // Sign-out outranks a stop and earlier errors: if add_pdfs failed and mirror then found the
    // user signed out, the link shows paused while report.errors still holds the add_pdfs failure.
    if (signed_out) {
      app::publish_link_status(ctx, link.id, sync::LinkStatus::paused(sync::PauseReason::SignedOut));
      report.outcome = app::RunOutcome::paused(sync::PauseReason::SignedOut);
    } else if (stopped || stop.stop_requested()) {
      // Ended from outside (the program is quitting): no verdict on the link.
    } else if (!report.errors.empty()) {
      // Only the first failure reaches the status; the report carries them all.
      const StageFailure& first = report.errors.front();
      app::publish_link_status(
          ctx, link.id,
          sync::LinkStatus::failing(first.option + ": " + first.message, core_.clock->unix_now()));
    } else {
      app::publish_link_status(ctx, link.id, sync::LinkStatus::up_to_date(core_.clock->unix_now()));
    }
  }

  // Loaded after a missing folder or a stop too; a failed load leaves report.summary as it was.
  if (stages_.summary) {
    auto summary = stages_.summary->load_link_summary(core_, link.id);
    if (summary) report.summary = std::move(*summary);
  }
  return report;
}

Result<SyncRunReport, sync::LinkError> LinkSyncEngine::run_pass(int64_t link_id, bool confirmed,
                                                                std::stop_token stop) {
  MO_TRY(store::get_sync_link(*core_.store, link_id));
  std::shared_ptr<app::LinkRun> run = core_.link_runs.get(link_id);
  if (!run->try_lock()) {
    run->again.store(true);
    return SyncRunReport::already_running(link_id);
  }
  // Taken over straight after try_lock, because reading the link again below can return early with
  // an error.
  HeldRun held(std::move(run));

  for (int passes = 0;;) {
    // Cleared before the link is read: earlier triggers are served by this pass, and one arriving
    // from here on can ask for another.
    held.run().again.store(false);
    MO_TRY_ASSIGN(store::SyncLink link, store::get_sync_link(*core_.store, link_id));
    SyncRunReport report = run_link_stages(link, confirmed, stop);
    // With the limit of 3, the third pass makes this 3, and 3 < 3 ends the loop before the flag is
    // read.
    ++passes;
    // A further pass only after a completed one, within the limit, and only
    // when a trigger came in meanwhile (read and cleared at once).
    bool further = passes < kMaxPassesPerHolder &&
                   report.outcome.kind == app::RunOutcome::Kind::Completed &&
                   !stop.stop_requested() && held.run().again.exchange(false);
    if (!further) return report;
    confirmed = false;
  }
}

Result<app::SyncRunReport, sync::LinkError> LinkSyncEngine::run_link_pass(int64_t link_id,
                                                                          bool confirmed,
                                                                          std::stop_token stop) {
  MO_TRY_ASSIGN(SyncRunReport report, run_pass(link_id, confirmed, stop));
  return to_core_report(report);
}

}  // namespace mo::engine
