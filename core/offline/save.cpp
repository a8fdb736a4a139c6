#include "core/offline/save.h"

#include <dirent.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/app/jobs.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/offline/paper_lock.h"
#include "core/offline/paths.h"
#include "core/offline/step_io.h"
#include "core/offline/steps.h"
#include "core/store/fulltext.h"
#include "core/store/papers.h"

namespace mo::offline {

namespace fs = std::filesystem;
using app::OfflineStage;
using store::BundleRow;
using store::BundleState;

namespace {

void remove_steps(std::vector<std::string>& steps, auto drop) {
  steps.erase(std::remove_if(steps.begin(), steps.end(), drop), steps.end());
}

// A record for a paper saved from nothing.
BundleRow fresh_bundle(int64_t paper_id) {
  BundleRow row;
  row.paper_id = paper_id;
  row.state = BundleState::Saving;
  return row;
}

void send_event(app::OfflineLibrary& library, const SaveOptions& options, int64_t paper_id,
                OfflineStage stage, std::optional<std::string> message = std::nullopt) {
  app::OfflineProgress p;
  p.job_id = options.job_id;
  p.paper_id = paper_id;
  p.stage = stage;
  if (stage == OfflineStage::Done) p.done = p.total = kSaveStepCount;
  p.message = std::move(message);
  library.send_progress(std::move(p));
}

}  // namespace

SaveContext make_save_context(app::OfflineLibrary& library, int64_t paper_id, SaveOptions options,
                              store::BundleRow bundle, uint64_t others_bytes, uint64_t cap,
                              std::stop_token stop) {
  fs::path dir = bundle_dir(library.offline_root, paper_id);
  return SaveContext{library,
                     std::move(options),
                     paper_id,
                     dir,
                     BundleTarget{*library.store, dir, paper_id, others_bytes, cap},
                     std::move(bundle),
                     std::move(stop)};
}

OfflineResult<Unit> save_bundle(SaveContext& ctx) {
  return store::save_bundle(ctx.store(), *ctx.library.clock, ctx.bundle);
}

void send_save_progress(const SaveContext& ctx, OfflineStage stage, uint64_t done,
                        uint64_t total) {
  app::OfflineProgress p;
  p.job_id = ctx.options.job_id;
  p.paper_id = ctx.paper_id;
  p.stage = stage;
  p.done = done;
  p.total = total;
  ctx.library.send_progress(std::move(p));
}

void keep_only_pdf_step(std::vector<std::string>& steps) {
  remove_steps(steps, [](const std::string& s) { return s != "pdf"; });
}

void drop_pdf_and_manifest_steps(std::vector<std::string>& steps) {
  remove_steps(steps, [](const std::string& s) { return s == "pdf" || s == "manifest"; });
}

void drop_transcript_step(std::vector<std::string>& steps) {
  remove_steps(steps, [](const std::string& s) { return s == "transcript"; });
}

OfflineResult<Unit> remove_stale_bundle_file(SaveContext& ctx, std::string_view rel_path) {
  MO_TRY_ASSIGN(fs::path path, offline_safe_join(ctx.bundle_dir, rel_path));
  remove_bundle_file(path);
  MO_TRY(store::delete_bundle_file(ctx.store(), ctx.paper_id, rel_path));
  return Unit{};
}

namespace {

// The step that writes files of a kind; empty for kinds no step writes.
std::string_view step_of_file_kind(std::string_view kind) {
  if (kind == "transcript" || kind == "figure" || kind == "figures") return "figures";
  for (std::string_view step :
       {"meta", "pdf", "insights", "references", "citations", "evidence", "manifest"})
    if (kind == step) return step;
  return {};
}

constexpr std::string_view kTranscriptSource = "paper.md.src";

}  // namespace

OfflineResult<bool> drop_steps_with_missing_files(store::LibraryStore& db,
                                                  const fs::path& dir, BundleRow& bundle) {
  if (bundle.steps_done.empty()) return false;
  MO_TRY_ASSIGN(std::vector<store::BundleFileRow> files,
                store::list_bundle_files(db, bundle.paper_id));
  std::set<std::string_view> redo;
  for (const auto& f : files) {
    std::string_view step = step_of_file_kind(f.kind);
    if (step.empty() || !steps_contain(bundle.steps_done, step) || redo.contains(step)) continue;
    auto path = offline_safe_join(dir, f.rel_path);
    auto size = path ? regular_file_size(*path) : std::nullopt;
    if (!size || f.size < 0 || *size != static_cast<uint64_t>(f.size)) redo.insert(step);
  }
  // The downloaded text lives in its working file until the figures step has
  // turned it into paper.md; that step cannot run again without it.
  const bool has_text = bundle.transcript_status == "succeeded";
  const bool figures_pending =
      redo.contains("figures") || !steps_contain(bundle.steps_done, "figures");
  if (has_text && figures_pending && steps_contain(bundle.steps_done, "transcript") &&
      !regular_file_size(dir / kTranscriptSource))
    redo.insert("transcript");
  if (redo.empty()) return false;
  if (redo.contains("transcript")) {
    redo.insert("figures");
    bundle.transcript_next_offset = 0;
  }
  if (redo.contains("figures")) redo.insert("index");
  redo.insert("manifest");
  std::erase_if(bundle.steps_done, [&](const std::string& s) { return redo.contains(s); });
  return true;
}

std::vector<json::SortedJson> bundle_manifest_entries(
    const std::vector<store::BundleFileRow>& rows) {
  std::vector<json::SortedJson> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.rel_path == "manifest.json") continue;
    out.push_back(json::SortedJson{
        {"path", r.rel_path}, {"kind", r.kind}, {"size", r.size}, {"sha256", r.sha256}});
  }
  return out;
}

OfflineResult<SavedBundle> load_saved_bundle(store::LibraryStore& db, int64_t paper_id,
                                             bool nothing_to_do) {
  MO_TRY_ASSIGN(std::optional<BundleRow> row, store::get_bundle(db, paper_id));
  if (!row) return fail(OfflineError::not_saved(paper_id));
  MO_TRY_ASSIGN(std::vector<store::BundleFileRow> files, store::list_bundle_files(db, paper_id));
  SavedBundle out;
  out.bundle = std::move(*row);
  out.file_count = static_cast<int64_t>(files.size());
  for (const auto& f : files)
    if (f.size > 0) out.total_bytes = text::sat_add(out.total_bytes, f.size);
  out.files = std::move(files);
  out.nothing_to_do = nothing_to_do;
  return out;
}

OfflineResult<bool> remove_paper_bundle(app::OfflineLibrary& library, int64_t paper_id,
                                        const PaperRemoval& how) {
  test_hook(kHookRemovalStart);
  const int64_t now = library.clock->unix_now();
  MO_TRY(library.store->with([&](sql::Connection& c) -> store::StoreResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(store::delete_saved_paper_rows(c, paper_id, how.keep_paper_row));
    if (how.job_id) {
      if (how.failed_with)
        MO_TRY(app::mark_job_failure(c, *how.job_id, true, *how.failed_with, now));
      else
        MO_TRY(app::mark_job_done(c, *how.job_id, now));
    }
    MO_TRY(tx.commit());
    return Unit{};
  }));
  test_hook(kHookRemovalRowsGone);
  return remove_bundle_tree(bundle_dir(library.offline_root, paper_id));
}

OfflineResult<size_t> remove_orphan_bundle_folders(store::LibraryStore& db,
                                                   const fs::path& offline_root) {
  const fs::path papers = offline_root / "papers";
  std::vector<int64_t> folders;
  if (DIR* d = ::opendir(papers.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      auto id = text::parse_i64_strict(name);
      // Only a folder the save would have made: the id in plain decimal.
      if (id && *id > 0 && std::to_string(*id) == name) folders.push_back(*id);
    }
    ::closedir(d);
  }
  if (folders.empty()) return size_t{0};
  MO_TRY_ASSIGN(std::vector<int64_t> recorded, store::list_bundle_paper_ids(db));
  std::set<int64_t> known(recorded.begin(), recorded.end());
  size_t removed = 0;
  for (int64_t id : folders)
    if (!known.contains(id) && remove_bundle_tree(bundle_dir(offline_root, id))) ++removed;
  return removed;
}

OfflineResult<Unit> save_paper_bundle(SaveContext& ctx) {
  for (size_t i = 0; i < kSaveStepCount; ++i) {
    std::string_view step = kSaveSteps[i];
    if (steps_contain(ctx.bundle.steps_done, step)) continue;
    // Checked only between steps: a step is the unit that may be repeated,
    // so stopping inside one would only throw its work away.
    if (is_cancel_requested(ctx.library.cancelled_papers, ctx.paper_id))
      return fail(OfflineError::cancelled());
    if (ctx.stop.stop_requested()) return fail(OfflineError::stopped());
    MO_TRY(run_save_step(ctx, step));
    MO_TRY(record_step_done(ctx.store(), *ctx.library.clock, ctx.bundle, step));
    send_save_progress(ctx, stage_of_step(step), i + 1, kSaveStepCount);
  }
  return Unit{};
}

OfflineResult<SavedBundle> save_paper_offline(app::OfflineLibrary& library, int64_t paper_id,
                                              const SaveOptions& options, std::stop_token stop) {
  // Two saves of one paper (the job runner's and the folder mirror's) would
  // append to the same working file and race on the record; the second one
  // waits here and then reads what the first one left.
  PaperLocks::Guard held = paper_locks().lock(paper_lock_key(library.offline_root, paper_id), stop);
  if (!held) return fail(OfflineError::stopped());

  store::LibraryStore& db = *library.store;
  const int64_t now = library.clock->unix_now();
  MO_TRY_ASSIGN(std::optional<BundleRow> existing, store::get_bundle(db, paper_id));

  BundleRow row;
  bool was_ready = false;
  if (!existing || existing->state == BundleState::Failed) {
    row = fresh_bundle(paper_id);
  } else if (existing->state == BundleState::Ready) {
    was_ready = true;
    if (!options.refresh && !options.retry_pdf) return load_saved_bundle(db, paper_id, true);
    row = std::move(*existing);
  } else {
    row = std::move(*existing);
  }
  if (options.refresh) {
    keep_only_pdf_step(row.steps_done);
    row.transcript_next_offset = 0;
  }
  if (options.retry_pdf) drop_pdf_and_manifest_steps(row.steps_done);
  fs::path dir = bundle_dir(library.offline_root, paper_id);
  // A folder without a record is what a removal stopped halfway left
  // behind; a fresh save starts from an empty folder.
  if (!existing) remove_bundle_tree(dir);
  // Steps are skipped on the record's word; a file that is gone since makes
  // its step run again rather than leave a "ready" paper with a hole in it.
  MO_TRY(drop_steps_with_missing_files(db, dir, row));
  if (!was_ready) row.state = BundleState::Saving;
  row.error.reset();
  MO_TRY(store::upsert_bundle(db, row, now));

  std::error_code ec;
  fs::create_directories(dir / "figures", ec);
  if (ec) return fail(OfflineError::io(ec.message()));

  MO_TRY_ASSIGN(int64_t others, store::other_bundles_size(db, paper_id));
  uint64_t cap = store::storage_cap_bytes(db, library.settings.default_storage_cap);
  SaveContext ctx = make_save_context(library, paper_id, options, std::move(row),
                                      others < 0 ? 0 : static_cast<uint64_t>(others), cap, stop);

  OfflineResult<Unit> ran = save_paper_bundle(ctx);
  if (ran) {
    ctx.bundle.state = BundleState::Ready;
    if (!(was_ready && ctx.bundle.saved_at)) ctx.bundle.saved_at = now;
    ctx.bundle.checked_at = now;
    ctx.bundle.error.reset();
    MO_TRY(save_bundle(ctx));
    send_event(library, options, paper_id, OfflineStage::Done);
    return load_saved_bundle(db, paper_id, false);
  }

  OfflineError err = std::move(ran).error();
  if (err.kind == OfflineError::Kind::Cancelled &&
      is_cancel_requested(library.cancelled_papers, paper_id)) {
    if (was_ready) {
      // A cancelled refresh keeps the complete copy the user already had.
      send_event(library, options, paper_id, OfflineStage::Done);
      return fail(std::move(err));
    }
    // The job is settled with the rows: a restart must not find it running
    // and save the paper the user cancelled all over again.
    PaperRemoval how;
    how.job_id = options.job_id;
    MO_TRY(remove_paper_bundle(library, paper_id, how));
    send_event(library, options, paper_id, OfflineStage::Removed);
    return fail(std::move(err));
  }
  if (stop.stop_requested() || err.kind == OfflineError::Kind::Cancelled ||
      err.kind == OfflineError::Kind::Stopped) {
    // The program is stopping: whatever failed failed because of that. The
    // finished steps stay recorded and the next run resumes after them.
    return fail(OfflineError::stopped());
  }

  // Texts that reach the record and the page never carry a link's query: a
  // download link is signed.
  std::string text = strip_url_queries(err.display());
  if (err.kind == OfflineError::Kind::CapExceeded && !was_ready) {
    // A paper that does not fit leaves nothing behind but its paper row; its
    // job fails for good with the rows, as the runner would fail it.
    PaperRemoval how;
    how.keep_paper_row = true;
    how.job_id = options.job_id;
    how.failed_with = err.display();
    MO_TRY(remove_paper_bundle(library, paper_id, how));
  } else {
    ctx.bundle.error = text;
    MO_TRY(save_bundle(ctx));
  }
  send_event(library, options, paper_id, OfflineStage::Failed, std::move(text));
  return fail(std::move(err));
}

}  // namespace mo::offline
