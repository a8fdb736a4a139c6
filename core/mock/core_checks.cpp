/*
 * Checks the core's work from its store and the disk, giving success or the first failure found.
 * The bundle check waits for the paper to become ready, looks for the required files, then
 * compares the recorded files with their records. The link check takes a snapshot of the folder,
 * creates a link, runs a pass over it and compares a second snapshot with the first. Both waiting
 * loops measure a deadline on the core's clock and end early when a stop is requested.
 */
#include "core/mock/core_checks.h"

#include <string_view>

#include <fmt/format.h>

#include "core/app/jobs.h"
#include "core/app/sync_runs.h"
#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/engine/links.h"
#include "core/mock/folder_snapshot.h"
#include "core/mock/smoke_state.h"
#include "core/offline/library.h"
#include "core/offline/paths.h"
#include "core/store/bundles.h"

namespace mo::mock {

namespace {

namespace fs = std::filesystem;

// What a ready bundle must hold, checked in this order.
constexpr std::string_view kRequiredBundleFiles[] = {"meta.json", "paper.md", "manifest.json",
                                                     "figures/fig1.png"};

std::string command_error_text(const app::CommandError& e) {
  return fmt::format("{}: {}", e.code, e.message);
}

// The error_code overload reports a failed lookup as false instead of throwing, so a missing path
// simply fails the check.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The first stage failure in the report the engine handed the core.
std::optional<std::pair<std::string, std::string>> first_stage_failure(
    const app::SyncRunReport& report) {
  const auto& d = report.details;
  // The order matters: each test makes the next lookup valid, and the last one guards the index 0
  // below.
  if (!d.is_object() || !d.contains("errors") || !d["errors"].is_array() || d["errors"].empty())
    return std::nullopt;
  const auto& e = d["errors"][0];
  // A missing or non-text field becomes an empty string, so an entry in the error list still
  // counts as a failure even when it lacks its texts.
  auto text = [&](const char* key) {
    return e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
  };
  return std::pair{text("option"), text("message")};
}

}  // namespace

Result<Unit, std::string> check_saved_paper_bundle(app::Core& core, Millis limit,
                                                   std::stop_token stop) {
  Clock& clock = *core.clock;
  const uint64_t deadline = clock.deadline_after(limit);
  auto jobs = [&core](std::optional<int64_t> paper, std::optional<int64_t> project) {
    return app::jobs_pending_for(*core.store, paper, project);
  };
  for (;;) {
    auto status = offline::offline_status_of(*core.store, kSmokePaperId, std::nullopt, jobs);
    if (!status) return fail(command_error_text(status.error()));
    if (status->state == offline::OfflineState::Ready) break;
    // A failed state ends the wait at once, without using up the limit. The deadline is tested
    // only after the status was read, so a bundle that became ready during the last pause still
    // passes.
    if (status->state == offline::OfflineState::Failed || clock.now_ms() > deadline)
      return fail(fmt::format("the paper did not become a ready bundle: {} {}",
                              offline::offline_state_text(status->state),
                              debug_option_text(status->error)));
    if (!clock.sleep_for(kBundlePollPause, stop)) return fail(std::string("the check was stopped"));
  }

  fs::path dir = offline::bundle_dir(core.offline->offline_root, kSmokePaperId);
  // Stops at the first absent name, so with both paper.md and manifest.json gone the failure names
  // paper.md.
  for (std::string_view name : kRequiredBundleFiles)
    if (!regular_file_at(dir / name)) return fail(fmt::format("the bundle has no {}", name));

  auto checked = verify_bundle_files(*core.offline, kSmokePaperId);
  if (!checked) return fail(checked.error().display());
  if (!checked->ok) return fail(std::string("the bundle's files do not match its manifest"));
  return Unit{};
}

offline::OfflineResult<BundleFilesCheck> verify_bundle_files(const app::OfflineLibrary& library,
                                                             int64_t paper_id) {
  MO_TRY_ASSIGN(auto bundle, store::get_bundle(*library.store, paper_id));
  // Without this error, a paper with no bundle and no file rows would leave both lists empty and
  // come out as ok.
  if (!bundle) return fail(offline::OfflineError::not_saved(paper_id));
  fs::path dir = offline::bundle_dir(library.offline_root, paper_id);
  MO_TRY_ASSIGN(auto rows, store::list_bundle_files(*library.store, paper_id));

  BundleFilesCheck out;
  out.paper_id = paper_id;
  for (const auto& row : rows) {
    // A recorded path that cannot be joined to the bundle's directory ends the whole check with an
    // error; it is not counted as a missing file.
    MO_TRY_ASSIGN(fs::path path, offline::offline_safe_join(dir, row.rel_path));
    std::string bytes;
    int err = 0;
    // Whatever the reason a read fails, the file counts as missing and the error number is
    // dropped. The loop goes on, so one call lists all the differing files.
    if (!read_whole_file(path.c_str(), bytes, err)) {
      out.missing.push_back(row.rel_path);
      continue;
    }
    // A size that differs settles it without hashing the bytes.
    if (static_cast<int64_t>(bytes.size()) != row.size || crypto::sha256_hex(bytes) != row.sha256)
      out.mismatched.push_back(row.rel_path);
  }
  out.ok = out.missing.empty() && out.mismatched.empty();
  return out;
}

std::optional<app::SyncRunReport> sync_once_when_free(app::Core& core, int64_t link_id,
                                                      std::stop_token stop) {
  Clock& clock = *core.clock;
  const uint64_t deadline = clock.deadline_after(kSmokeSyncTimeLimit);
  for (;;) {
    auto report = app::sync_link_once(core, link_id, false, stop);
    if (!report) return std::nullopt;
    // Any outcome but AlreadyRunning is final, a paused pass included. At the deadline the
    // AlreadyRunning report itself is returned, so the caller can tell a busy link from a core
    // that gave no report.
    if (report->outcome.kind != app::RunOutcome::Kind::AlreadyRunning || clock.now_ms() >= deadline)
      return report;
    // A stop during the pause also returns the last AlreadyRunning report, not an empty result.
    if (!clock.sleep_for(kSmokeSyncRetryPause, stop)) return report;
  }
}

Result<Unit, std::string> check_sync_link_leaves_files(app::Core& core, const fs::path& folder,
                                                       std::stop_token stop) {
  // Taken before the link exists, so changes made while creating it are caught as well as those
  // made by the pass.
  MO_TRY_ASSIGN(FolderSnapshot before, snapshot_folder_files(folder));

  sync::LinkOptions options{.add_pdfs = true, .mirror = true, .files = false};
  auto link = engine::create_link(core, kSmokeProjectId, folder.string(), options);
  if (!link) return fail(command_error_text(link.error()));

  auto report = sync_once_when_free(core, link->id, stop);
  if (!report) return fail(std::string("the sync did not run (paused?)"));
  // Must come before the snapshots are compared: a paused or skipped pass would leave the files
  // alone and prove nothing.
  if (report->outcome.kind != app::RunOutcome::Kind::Completed)
    return fail(fmt::format("the sync did not complete: {}", report->outcome.debug()));
  // A completed pass can still carry stage failures, so the outcome alone is not enough.
  if (auto failure = first_stage_failure(*report))
    return fail(fmt::format("the sync reported a problem with {}: {}", failure->first,
                            failure->second));

  MO_TRY_ASSIGN(FolderSnapshot after, snapshot_folder_files(folder));
  if (auto changed = first_changed_file(before, after))
    return fail(fmt::format("the member's file {} was changed or removed", *changed));

  // Untouched files alone would also fit a mirror that wrote nothing, so its output is checked
  // too.
  fs::path mirror = folder / "Morsella";
  if (!directory_at(mirror) || !regular_file_at(mirror / "references.bib"))
    return fail(std::string("the project was not copied under Morsella/"));
  return Unit{};
}

}  // namespace mo::mock
