#include "core/engine/import_pass.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "core/api/fetchers.h"
#include "core/app/contexts.h"
#include "core/base/test_hook.h"
#include "core/engine/pass.h"
#include "core/store/kv.h"
#include "core/sync/ids.h"

namespace mo::engine {

namespace {

using sync::PdfRecord;
using sync::PdfState;

PdfRecord needs_help(sync::NeedsHelpWhy why) {
  PdfRecord r;
  r.state = PdfState::NeedsHelp;
  r.why = why;
  return r;
}

// The scan's skipped list, with every known PDF whose row stays because a
// place the scan did not look at may hold it (the row of a file inside
// one, or of a file gone from sight that may have been moved in), named
// with that place: what is kept back is kept in the open. A record waiting
// by content is never shown.
std::vector<sync::SkippedPdf> skipped_with_held(const sync::FolderScan& scan, const ContentMatches& matches) {
  std::vector<sync::SkippedPdf> out = scan.skipped;
  std::unordered_set<std::string_view> inside;
  for (const sync::ScannedFile& f : scan.unread_files) inside.insert(f.path);
  for (const sync::HeldFile& h : scan.held) {
    if (h.itself || is_waiting_place(h.path)) continue;
    if (!inside.contains(h.path) && !matches.waiting.contains(h.path)) continue;
    out.push_back(sync::SkippedPdf{h.path, h.reason, std::nullopt, h.place});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const sync::SkippedPdf& a, const sync::SkippedPdf& b) { return a.path < b.path; });
  return out;
}

}  // namespace

PdfRecord record_from_identification(const Result<sync::PdfIdentification, std::string>& identified) {
  if (!identified) return needs_help(sync::NeedsHelpWhy::could_not_read(sync::ReadFailure::Io));
  const sync::IdOutcome& o = identified->outcome;
  switch (o.kind) {
    case sync::IdOutcome::Kind::Matched: {
      PdfRecord r;
      r.state = PdfState::Queued;
      r.ident = sync::identifier_text(o.ids.front().kind, o.ids.front().value);
      r.source = o.ids.front().source;
      return r;
    }
    case sync::IdOutcome::Kind::Ambiguous: {
      PdfRecord r = needs_help(sync::NeedsHelpWhy::ambiguous());
      r.candidates = o.ids;
      return r;
    }
    case sync::IdOutcome::Kind::Unidentified: return needs_help(sync::NeedsHelpWhy::unidentified());
    case sync::IdOutcome::Kind::CouldNotRead:
      return needs_help(sync::NeedsHelpWhy::could_not_read(o.failure));
  }
  return needs_help(sync::NeedsHelpWhy::unidentified());
}

IdentifiedPdf identify_pdf_async(app::Core& core, const store::SyncLink& link,
                                 const sync::ScannedFile& file, sync::PdfIdentifier& identifier) {
  auto identified = identifier.identify_pdf_file(std::filesystem::path(link.folder) / file.path,
                                                 core.sync->settings.pdf_limits,
                                                 core.sync->settings.pdf_reader);
  IdentifiedPdf out{record_from_identification(identified), file};
  if (identified) {
    out.file.sha256 = identified->sha256;
    out.file.size = identified->size;
    out.file.mtime = identified->mtime;
  }
  return out;
}

std::unordered_map<std::string, int64_t> project_identifiers(const api::ProjectDetail& project) {
  std::unordered_map<std::string, int64_t> out;
  for (const api::Paper& p : project.papers) {
    if (p.arxiv_id)
      if (auto id = sync::normalize_arxiv_id(*p.arxiv_id))
        out.insert_or_assign(sync::identifier_text(sync::IdKind::Arxiv, *id), p.id);
    if (p.doi)
      if (auto doi = sync::normalize_doi(*p.doi))
        out.insert_or_assign(sync::identifier_text(sync::IdKind::Doi, *doi), p.id);
  }
  return out;
}

std::vector<PathIdent> mark_matched_in_project(store::LibraryStore& store, Clock& clock,
                                               int64_t link_id, std::vector<PathIdent> pairs,
                                               const std::unordered_map<std::string, int64_t>& ids,
                                               UpReport& report) {
  std::vector<PathIdent> left;
  for (PathIdent& p : pairs) {
    auto it = ids.find(p.ident);
    if (it == ids.end()) {
      left.push_back(std::move(p));
      continue;
    }
    mark_pdf_matched(store, clock, link_id, p.path, it->second);
    ++report.matched;
  }
  return left;
}

ImportPass::ImportPass(std::shared_ptr<sync::PdfIdentifier> identifier,
                       std::shared_ptr<ImportRequests> requests)
    : identifier_(std::move(identifier)), requests_(std::move(requests)) {}

StageResult<UpReport> ImportPass::run_import_pass(app::Core& core, const store::SyncLink& link,
                                                  bool confirmed, std::stop_token stop) {
  const app::SyncContext& ctx = *core.sync;
  store::LibraryStore& store = *ctx.store;
  Clock& clock = *ctx.clock;
  UpReport report;

  app::publish_link_status(ctx, link.id, sync::LinkStatus::syncing(sync::SyncStage::Scanning, 0, 0));
  static_cast<void>(store::kv_delete(store, store::sync_key("pending", link.id)));

  std::vector<PdfEntry> entries = load_pdf_entries(store, link.id);
  std::vector<sync::ScannedFile> known;
  known.reserve(entries.size());
  for (const PdfEntry& e : entries)
    if (auto k = known_file_from_entry(e)) known.push_back(std::move(*k));

  auto scanned = sync::scan_folder(link.folder, ctx.settings.scan_limits, known);
  if (!scanned) return fail(StageError::failed(scanned.error().message()));
  test_hook(kHookImportScanned);
  // A folder that vanished while it was walked looks empty: every entry
  // would count as gone, and its identification and sent mark be lost.
  if (!linked_folder_exists(link.folder))
    return fail(StageError::failed("the linked folder disappeared during the scan"));
  sync::FolderScan& scan = *scanned;

  report.found = scan.files.size();
  report.new_files = scan.new_files.size();
  report.changed = scan.changed_files.size();
  bool wrote = false;
  auto write = [&](const sync::ScannedFile& file, const PdfRecord& record) -> StageResult<Unit> {
    wrote = true;
    auto saved = save_scanned_pdf(store, clock, link.id, file, record);
    if (!saved) return fail(StageError::failed(saved.error()));
    return Unit{};
  };

  // Moved, copied, renamed, swapped or moved over another PDF inside the
  // folder: the record goes with the content, so the file is neither read
  // nor sent again. The records move and the rows of the files gone are
  // dropped in one step, before any PDF is read: a pass that ends early
  // (killed, or stopped by a quit) never leaves a record at neither path.
  // Files the scan could not look at keep their rows as they are; a PDF
  // gone from sight that a place it could not look at may hold (any such
  // place it could not look into, or one it refused that holds the PDF's
  // bytes) keeps its row until that place goes (unless its record went to a
  // file found here), named in the skipped list with the place.
  // A file written over is read like any new one; the record its path held
  // waits for its old bytes by content when such a place may hold them,
  // set aside in the same step.
  ContentMatches matches = match_records_by_content(entries, scan);
  report.skipped = skipped_with_held(scan, matches);
  save_skipped_pdfs(store, store::sync_key("skipped", link.id), report.skipped);
  std::vector<store::CarriedPdfRecord> carried;
  carried.reserve(matches.carried.size() + matches.to_wait.size());
  std::unordered_set<std::string_view> carried_to;
  for (const ContentMatch& m : matches.carried) {
    carried.push_back({*m.file, std::string(m.from->path()), m.from->record});
    carried_to.insert(m.file->path);
  }
  for (const WaitingMatch& w : matches.to_wait)
    carried.push_back({w.place, std::string(w.from->path()), w.from->record});
  if (!carried.empty() || !matches.gone.empty()) {
    wrote = true;
    auto moved = store::carry_pdf_records(store, clock, link.id, carried, matches.gone);
    if (!moved) return fail(StageError::failed(moved.error()));
    test_hook(kHookImportCarried);
  }

  // Unchanged files keep their record; only a row whose size or time no
  // longer follows the file is written again.
  std::unordered_map<std::string_view, const PdfEntry*> by_path;
  by_path.reserve(entries.size());
  for (const PdfEntry& e : entries) by_path.emplace(e.path(), &e);
  for (const sync::ScannedFile& file : scan.unchanged_files) {
    auto it = by_path.find(file.path);
    if (it == by_path.end() || carried_to.contains(file.path)) continue;
    const store::SyncEntry& row = it->second->entry;
    if (row.size == static_cast<int64_t>(file.size) && row.mtime == file.mtime &&
        row.sha256 == file.sha256)
      continue;
    MO_TRY(write(file, it->second->record));
  }

  auto identify = [&](const sync::ScannedFile& file) -> StageResult<Unit> {
    if (stop.stop_requested()) return fail(StageError::stopped());
    test_hook(kHookImportIdentifying);
    IdentifiedPdf id = identify_pdf_async(core, link, file, *identifier_);
    return write(id.file, id.record);
  };
  for (const sync::ScannedFile* file : matches.to_identify) MO_TRY(identify(*file));

  if (wrote) entries = load_pdf_entries(store, link.id);
  std::vector<PathIdent> to_send = pdfs_to_send(entries);
  // A PDF the user may have deleted is not imported while its row waits.
  if (!matches.waiting.empty())
    std::erase_if(to_send, [&](const PathIdent& p) { return matches.waiting.contains(p.path); });
  if (!to_send.empty()) {
    if (stop.stop_requested()) return fail(StageError::stopped());
    auto project = api::fetch_project(*ctx.api, link.project_id, stop);
    if (!project) return fail(StageError::from_api(project.error()));
    std::vector<PathIdent> left = mark_matched_in_project(
        store, clock, link.id, std::move(to_send), project_identifiers(*project), report);
    wrote = wrote || report.matched > 0;
    IdentifierPaths paths;
    for (PathIdent& p : left) paths[std::move(p.ident)].push_back(std::move(p.path));
    if (!paths.empty() && requests_) {
      app::publish_link_status(ctx, link.id,
                               sync::LinkStatus::syncing(sync::SyncStage::Importing, 0, paths.size()));
      wrote = true;
      MO_TRY(requests_->request_imports(core, link, paths, confirmed, report, stop));
    }
  }
  if (requests_) {
    wrote = true;
    MO_TRY(requests_->follow_imports(core, link, stop));
  }
  report.needs_help =
      wrote ? count_pdfs_needing_help(store, link.id) : count_pdfs_needing_help(entries);
  return report;
}

}  // namespace mo::engine
