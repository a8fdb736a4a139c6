// Saving one paper as a bundle: the driver that prepares the bundle record,
// runs the ten save steps in order (resuming after the last finished one),
// and settles the outcome (ready, error recorded, or removed on cancel); the
// save context the steps share, their progress events and step-list helpers.
//
// Every call here blocks the calling task thread; the stop token is the
// program's (shutdown), the cancel set is the user's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/contexts.h"
#include "core/app/events.h"
#include "core/base/json.h"
#include "core/offline/errors.h"
#include "core/offline/writer.h"
#include "core/store/bundles.h"

namespace mo::offline {

// What the caller asks of one save.
struct SaveOptions {
  std::optional<int64_t> job_id;  // copied into every progress event
  // Projects whose evidence is collected; absent: the save looks them up.
  std::optional<std::vector<int64_t>> project_ids;
  bool refresh = false;    // redo every step but the PDF
  bool retry_pdf = false;  // redo the PDF and the manifest
  bool operator==(const SaveOptions&) const = default;
};

// The bundle after a save: its record, its files, their count and the sum
// of their positive sizes; `nothing_to_do` when it was ready already.
struct SavedBundle {
  store::BundleRow bundle;
  std::vector<store::BundleFileRow> files;
  int64_t file_count = 0;
  int64_t total_bytes = 0;
  bool nothing_to_do = false;
};

// Shared by the steps of one save and handed to the file writer.
struct SaveContext {
  app::OfflineLibrary& library;
  SaveOptions options;
  int64_t paper_id = 0;
  std::filesystem::path bundle_dir;
  // The writer's view: store, folder, paper, other papers' bytes (measured
  // once at the start), cap (read once at the start).
  BundleTarget target;
  store::BundleRow bundle;  // as the save changes it
  std::stop_token stop;

  store::LibraryStore& store() const { return target.store; }
};

// A context over the library's store for `paper_id`, with the given row,
// byte count of the other papers and cap.
SaveContext make_save_context(app::OfflineLibrary& library, int64_t paper_id, SaveOptions options,
                              store::BundleRow bundle, uint64_t others_bytes, uint64_t cap,
                              std::stop_token stop = {});

// The ten save steps, in order.
inline constexpr size_t kSaveStepCount = std::size(kSaveSteps);

// Runs one save of the paper to its end. Only one save of a paper runs at a
// time (the paper lock); a second one waits and then usually finds the
// bundle ready. A stop of the program ends it with Cancelled and leaves the
// bundle as the last finished step left it, to be resumed.
OfflineResult<SavedBundle> save_paper_offline(app::OfflineLibrary& library, int64_t paper_id,
                                              const SaveOptions& options,
                                              std::stop_token stop = {});

// The step loop: every step not yet recorded, in order; Cancelled before a
// step when the user cancelled the paper (or the program is stopping).
OfflineResult<Unit> save_paper_bundle(SaveContext& ctx);

// Writes the context's bundle record (updated_at = now).
OfflineResult<Unit> save_bundle(SaveContext& ctx);

// One progress event: the job id, the paper, no project, no message.
void send_save_progress(const SaveContext& ctx, app::OfflineStage stage, uint64_t done,
                        uint64_t total);

// Step-list edits for a refresh, a PDF retry and a lost transcript source.
void keep_only_pdf_step(std::vector<std::string>& steps);
void drop_pdf_and_manifest_steps(std::vector<std::string>& steps);
void drop_transcript_step(std::vector<std::string>& steps);

// Forgets one bundle file: the file first (quietly), then its row, so a stop
// in between leaves a row for a missing file, which the next save notices
// and mends, never a file that nothing records.
OfflineResult<Unit> remove_stale_bundle_file(SaveContext& ctx, std::string_view rel_path);

// Finished steps whose recorded files are gone or have another size are
// taken off `bundle.steps_done`, so a resumed save does them again (with the
// steps that build on them: the text for lost figures once its working
// file is gone, the index after the text, the manifest after anything).
// True when a step was taken off.
OfflineResult<bool> drop_steps_with_missing_files(store::LibraryStore& store,
                                                  const std::filesystem::path& bundle_dir,
                                                  store::BundleRow& bundle);

// The manifest's "files": one object {kind, path, sha256, size} per row but
// "manifest.json" itself, in the rows' order.
std::vector<json::SortedJson> bundle_manifest_entries(
    const std::vector<store::BundleFileRow>& rows);

// The bundle record and its files as a SavedBundle; NotSaved without a row.
OfflineResult<SavedBundle> load_saved_bundle(store::LibraryStore& store, int64_t paper_id,
                                             bool nothing_to_do);

// How a paper leaves the library besides its bundle.
struct PaperRemoval {
  bool keep_paper_row = false;  // a paper that did not fit keeps its record
  // The job whose save ends with the removal, settled with the rows: done,
  // or failed for good with `failed_with` as its error.
  std::optional<int64_t> job_id;
  std::optional<std::string> failed_with;
};

// Removes a paper that is not (or no longer) wanted. In one transaction: its
// full-text rows, its bundle record with its file rows, its paper row (unless
// kept, or a project still lists it) and its job; then its bundle folder. A
// kill between the two leaves a folder without rows, which the next open or
// the next save of the paper removes; never rows without their files.
// True when the folder is gone; a store failure changes nothing.
OfflineResult<bool> remove_paper_bundle(app::OfflineLibrary& library, int64_t paper_id,
                                        const PaperRemoval& how = {});

// Removes every bundle folder under `offline_root` whose paper has no bundle
// record (a removal stopped between its rows and its folder). Only folders
// named like a paper id are looked at. The number of folders removed.
OfflineResult<size_t> remove_orphan_bundle_folders(store::LibraryStore& store,
                                                   const std::filesystem::path& offline_root);

// Points where a removal can be held for a kill test (see test_hook.h).
inline constexpr std::string_view kHookRemovalStart = "offline.removal.start";
inline constexpr std::string_view kHookRemovalRowsGone = "offline.removal.rows_gone";

}  // namespace mo::offline
