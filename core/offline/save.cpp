#include "core/offline/save.h"

#include <algorithm>
#include <system_error>

#include "core/base/text.h"
#include "core/offline/paper_lock.h"
#include "core/offline/paths.h"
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
  MO_TRY(store::delete_bundle_file(ctx.store(), ctx.paper_id, rel_path));
  MO_TRY_ASSIGN(fs::path path, offline_safe_join(ctx.bundle_dir, rel_path));
  remove_bundle_file(path);
  return Unit{};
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

OfflineResult<Unit> remove_paper_bundle(app::OfflineLibrary& library, int64_t paper_id) {
  remove_bundle_tree(bundle_dir(library.offline_root, paper_id));
  MO_TRY(store::delete_paper_fts(*library.store, paper_id));
  MO_TRY(store::delete_bundle(*library.store, paper_id));
  MO_TRY(store::delete_paper_if_unreferenced(*library.store, paper_id));
  return Unit{};
}

OfflineResult<Unit> save_paper_bundle(SaveContext& ctx) {
  for (size_t i = 0; i < kSaveStepCount; ++i) {
    std::string_view step = kSaveSteps[i];
    if (steps_contain(ctx.bundle.steps_done, step)) continue;
    // Checked only between steps: a step is the unit that may be repeated,
    // so stopping inside one would only throw its work away.
    if (is_cancel_requested(ctx.library.cancelled_papers, ctx.paper_id) ||
        ctx.stop.stop_requested())
      return fail(OfflineError::cancelled());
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
  if (!held) return fail(OfflineError::cancelled());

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
  if (!was_ready) row.state = BundleState::Saving;
  row.error.reset();
  MO_TRY(store::upsert_bundle(db, row, now));

  fs::path dir = bundle_dir(library.offline_root, paper_id);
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
    MO_TRY(remove_paper_bundle(library, paper_id));
    send_event(library, options, paper_id, OfflineStage::Removed);
    return fail(std::move(err));
  }
  if (stop.stop_requested() || err.kind == OfflineError::Kind::Cancelled) {
    // The program is stopping: whatever failed failed because of that. The
    // finished steps stay recorded and the next run resumes after them.
    return fail(OfflineError::cancelled());
  }

  // Texts that reach the record and the page never carry a link's query: a
  // download link is signed.
  std::string text = strip_url_queries(err.display());
  if (err.kind == OfflineError::Kind::CapExceeded && !was_ready) {
    // A paper that does not fit leaves nothing behind but its paper row.
    remove_bundle_tree(dir);
    MO_TRY(store::delete_paper_fts(db, paper_id));
    MO_TRY(store::delete_bundle(db, paper_id));
  } else {
    ctx.bundle.error = text;
    MO_TRY(save_bundle(ctx));
  }
  send_event(library, options, paper_id, OfflineStage::Failed, std::move(text));
  return fail(std::move(err));
}

}  // namespace mo::offline
