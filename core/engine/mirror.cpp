/*
 * Writes a project's papers, notes and bibliography as files into the mirror root inside the
 * linked folder. A pass prepares the root, saves the project and its missing papers offline,
 * copies out the papers that are ready, then writes the notes and the bibliography. Whatever has
 * left the project is moved to Removed after its current counterparts are written. The link's sync
 * entries carry the state between passes: "mp:" entries remember each paper's folder name and "m:"
 * entries stand for mirrored files. One MirrorReport collects the results, and a StageError ends
 * the pass early.
 */
#include "core/engine/mirror.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/offline/paths.h"
#include "core/offline/project_save.h"
#include "core/offline/save.h"
#include "core/store/bundles.h"
#include "core/store/kv.h"
#include "core/store/papers.h"
#include "core/sync/mirror_file.h"
#include "core/sync/mirror_fs.h"
#include "core/sync/mirror_names.h"
#include "core/sync/names.h"

namespace mo::engine {

namespace {

using sync::MirrorReport;
using sync::MirrorSource;

// With this prefix, paper 7 is remembered under the entry key "mp:7". The two folder names below
// are relative to the mirror root and also begin the relative paths of the mirrored files, so
// changing one would separate existing entries from their files.
constexpr std::string_view kPaperFolderPrefix = "mp:";
constexpr std::string_view kPapersFolder = "Papers";
constexpr std::string_view kNotesFolder = "Notes";

StageError from_store(const store::StoreError& e) { return StageError::failed(e.display()); }

// A session that is gone pauses the pass; any other failure is its text.
StageError from_offline(const offline::OfflineError& e) {
  return e.is_signed_out() ? StageError::signed_out() : StageError::failed(e.display());
}

// Bundle files of other kinds are passed over by mirror_paper and stay in the offline bundle only.
bool is_mirrored_kind(std::string_view kind) {
  return kind == "pdf" || kind == "meta" || kind == "figure" || kind == "transcript";
}

// A paper's remembered folder and the key of the entry that remembers it.
struct PaperFolder {
  std::string name;
  std::string key;
};
using FolderMap = std::map<int64_t, PaperFolder>;

// "mp:{id}" entries whose rest is a whole signed 64-bit number; anything
// else after "mp:" is not one of ours and is passed over.
Result<FolderMap, StageError> remembered_folders(store::LibraryStore& db,
                                                                       int64_t link_id) {
  auto entries = store::list_sync_entries(db, link_id);
  if (!entries) return fail(from_store(entries.error()));
  FolderMap folders;
  for (store::SyncEntry& e : *entries) {
    // A view into e.rel_path, which is why only e.state is moved out below while rel_path is
    // copied. When two keys parse to the same id, such as "mp:7" and "mp:+7", the one listed later
    // wins.
    std::string_view key = e.rel_path;
    if (!key.starts_with(kPaperFolderPrefix)) continue;
    auto id = text::parse_i64_strict(key.substr(kPaperFolderPrefix.size()));
    if (id) folders[*id] = PaperFolder{std::move(e.state), e.rel_path};
  }
  return folders;
}

// Deletes the link's entries under "m:{prefix}", compared as text after
// listing: a folder name may hold "_" or "%", so a LIKE pattern would
// reach other folders' entries too.
Result<Unit, StageError> delete_entries_under(store::LibraryStore& db, int64_t link_id,
                                              std::string_view prefix) {
  auto entries = store::list_sync_entries(db, link_id);
  if (!entries) return fail(from_store(entries.error()));
  // Callers end the prefix with "/", so clearing "Papers/A/" leaves the entries of "Papers/AB/"
  // alone. The first failed deletion ends the call, and entries deleted before it stay deleted.
  std::string key_prefix = std::string(sync::kManagedEntryPrefix) + std::string(prefix);
  for (const store::SyncEntry& e : *entries) {
    if (!std::string_view(e.rel_path).starts_with(key_prefix)) continue;
    if (auto gone = store::delete_sync_entry(db, link_id, e.rel_path); !gone)
      return fail(from_store(gone.error()));
  }
  return Unit{};
}

// The mirror root, made inside the linked folder (which must still be
// there: a vanished folder or an empty mount point is never filled) and
// checked to stay inside it; temporary files an earlier mirror left there,
// stopped before their rename, are removed.
Result<Unit, StageError> prepare_mirror_root(const store::SyncLink& link) {
  const std::string root_name(sync::kMirrorRootName);
  auto made = sync::open_dirs_below(link.folder, {root_name});
  if (!made)
    return fail(StageError::failed(fmt::format("cannot create {}: {}", root_name, errno_text(made.error()))));
  auto joined = sync::join_under_root(link.folder, root_name);
  if (!joined)
    return fail(StageError::failed(
        fmt::format("{} cannot be used: {}", root_name, joined.error().display())));
  // The clean-up comes last, so it works only on a path that has passed the check above.
  sync::remove_mirror_leftovers(*joined);
  return Unit{};
}

// Saves the papers that are not ready; only a lost sign-in stops the loop.
Result<Unit, StageError> save_missing_papers(app::Core& core, const store::SyncLink& link,
                                             const std::vector<int64_t>& ids, MirrorReport& report,
                                             std::stop_token stop) {
  store::LibraryStore& db = *core.store;
  // The index counts through all papers, ready ones included, and a status is published only for a
  // paper about to be saved. With five papers of which only the third is missing, the page sees 2
  // of 5.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (stop.stop_requested()) return fail(StageError::stopped());
    auto ready = store::is_bundle_ready(db, ids[i]);
    if (!ready) return fail(from_offline(ready.error()));
    if (*ready) continue;
    app::publish_link_status(*core.sync, link.id,
                             sync::LinkStatus::syncing(sync::SyncStage::Mirroring, i, ids.size()));
    offline::SaveOptions options;
    // A failed lookup is not an error here: the paper is then saved without its project ids in the
    // options.
    if (auto projects = store::list_paper_project_ids(db, ids[i])) options.project_ids = *projects;
    auto saved = offline::save_paper_offline(*core.offline, ids[i], options, stop);
    if (saved) continue;
    if (saved.error().is_signed_out()) return fail(StageError::signed_out());
    // The paper is noted and the loop goes on. If it is still not ready later, mirror_paper
    // returns false for it and it is left out of the paper count.
    report.not_saved.emplace_back(ids[i], saved.error().display());
  }
  return Unit{};
}

// Writes one ready paper's files under its folder; false when the paper is
// not ready or has no row.
Result<bool, StageError> mirror_paper(app::Core& core, const store::SyncLink& link, int64_t id,
                                      FolderMap& folders,
                                      sync::NameKeySet& taken, MirrorReport& report) {
  store::LibraryStore& db = *core.store;
  // Asked again although the saves have run, because a paper whose save failed is still in the
  // list of ids.
  auto ready = store::is_bundle_ready(db, id);
  if (!ready) return fail(from_offline(ready.error()));
  if (!*ready) return false;
  auto row = store::get_paper(db, id);
  if (!row) return fail(from_store(row.error()));
  if (!*row) return false;

  auto known = folders.find(id);
  // A name is chosen only for a paper without a remembered folder, so a later change of its title
  // does not rename the folder. The entry is stored before any file is written: a pass that breaks
  // off halfway finds the same folder next time instead of choosing a second one.
  if (known == folders.end()) {
    std::string name = sync::unique_folder_name(taken, sync::paper_file_name(**row));
    std::string key = std::string(kPaperFolderPrefix) + std::to_string(id);
    if (auto kept = store::upsert_sync_entry(db, *core.clock, link.id, key, 0, 0, std::nullopt,
                                             std::nullopt, name);
        !kept)
      return fail(StageError::failed(kept.error()));
    known = folders.emplace(id, PaperFolder{std::move(name), std::move(key)}).first;
  }
  const std::string& folder = known->second.name;

  auto files = store::list_bundle_files(db, id);
  if (!files) return fail(from_store(files.error()));
  const std::filesystem::path bundle = offline::bundle_dir(core.offline->offline_root, id);
  for (const store::BundleFileRow& f : *files) {
    if (!is_mirrored_kind(f.kind)) continue;
    // A row whose path cannot be joined to the bundle is passed over, and the paper's other files
    // are still mirrored.
    auto source = offline::offline_safe_join(bundle, f.rel_path);
    if (!source) continue;
    bool link_it = f.kind == "pdf" || f.kind == "figure";
    // The bundle's own layout is kept below the paper's folder: a row "fig/1.png" of a paper in
    // folder "A" becomes "Papers/A/fig/1.png". Any failure here ends the whole pass, not just this
    // paper.
    auto done = sync::mirror_file(db, *core.clock, link,
                                  fmt::format("{}/{}/{}", kPapersFolder, folder, f.rel_path),
                                  MirrorSource::bundle_file(*source, link_it), f.sha256, report);
    if (!done) return fail(StageError::failed(std::move(done.error())));
  }
  return true;
}

// Moves the folders of papers that left the project into Removed and
// forgets their entries, moved or not.
Result<Unit, StageError> remove_departed_papers(app::Core& core, const store::SyncLink& link,
                                                const FolderMap& folders,
                                                const std::unordered_set<int64_t>& in_project,
                                                MirrorReport& report) {
  store::LibraryStore& db = *core.store;
  // The map also holds folders added in this pass, but their ids are in the project and are
  // skipped. For an ordinary key such as "mp:7" the loop at the end names the same entry twice, so
  // deleting an entry that is already gone has to succeed.
  for (const auto& [id, folder] : folders) {
    if (in_project.contains(id)) continue;
    std::string rel = fmt::format("{}/{}", kPapersFolder, folder.name);
    // Only folders that really moved are reported; a failed move, for instance of a folder the
    // user has deleted, does not stop the pass.
    if (sync::move_to_removed(link.folder, rel, kPapersFolder))
      report.papers_removed.push_back(folder.name);
    // File entries go before the "mp:" entry. If a deletion fails in between, the paper's folder
    // is still remembered and the next pass tries again.
    MO_TRY(delete_entries_under(db, link.id, rel + "/"));
    // The entry as it was stored ("mp:+7" as well as "mp:7").
    for (const std::string& key : {folder.key, std::string(kPaperFolderPrefix) + std::to_string(id)})
      if (auto gone = store::delete_sync_entry(db, link.id, key); !gone)
        return fail(from_store(gone.error()));
  }
  return Unit{};
}

Result<Unit, StageError> mirror_text(app::Core& core, const store::SyncLink& link,
                                     const std::string& rel, std::string text,
                                     MirrorReport& report) {
  // The hash has to be taken before the text is moved into the source below.
  std::string hash = crypto::sha256_hex(text);
  auto done = sync::mirror_file(*core.store, *core.clock, link, rel,
                                MirrorSource::text_of(std::move(text)), hash, report);
  if (!done) return fail(StageError::failed(std::move(done.error())));
  return Unit{};
}

// One Markdown file per note, named after its title (numbered when two
// titles give one name); the paths written.
Result<std::unordered_set<std::string>, StageError> mirror_notes(app::Core& core,
                                                                 const store::SyncLink& link,
                                                                 MirrorReport& report) {
  std::unordered_set<std::string> wanted;
  // Starts empty on each pass, unlike the set used for paper folders, so the file names follow
  // from the titles and the order in which the notes are listed. The same notes in the same order
  // get the same names again and write to the same files.
  sync::NameKeySet taken;
  auto notes = store::list_project_notes(*core.store, link.project_id);
  if (!notes) return fail(from_store(notes.error()));
  for (const store::NoteRow& note : *notes) {
    std::string title(text::trim_unicode_space(note.title));
    if (title.empty()) title = "Untitled note";
    // The extension is added before the name is made unique, so the complete file name is what
    // gets compared.
    std::string file = sync::unique_file_name(taken, sync::sanitize_file_name(title) + ".md");
    std::string rel = fmt::format("{}/{}", kNotesFolder, file);
    wanted.insert(rel);
    // The heading keeps the trimmed title as typed, while only the file name is sanitized. A title
    // " A/B " with the body "text" and trailing blank lines gives the heading "# A/B", an empty
    // line, then "text" and a single newline.
    MO_TRY(mirror_text(core, link, rel,
                       fmt::format("# {}\n\n{}\n", title, text::trim_unicode_space_end(note.body_md)),
                       report));
    ++report.notes;
  }
  return wanted;
}

// Finds the notes' files by their entries rather than by looking into the folder, so a file
// without an entry is not touched. A renamed note counts as departed under its old name, since
// wanted holds only the names written in this pass.
Result<Unit, StageError> remove_departed_notes(app::Core& core, const store::SyncLink& link,
                                               const std::unordered_set<std::string>& wanted) {
  store::LibraryStore& db = *core.store;
  auto entries = store::list_sync_entries(db, link.id);
  if (!entries) return fail(from_store(entries.error()));
  const std::string notes_prefix = std::string(sync::kManagedEntryPrefix) + std::string(kNotesFolder) + "/";
  for (const store::SyncEntry& e : *entries) {
    if (!std::string_view(e.rel_path).starts_with(notes_prefix)) continue;
    // Without the entry prefix the path has the form used in wanted: "m:Notes/A.md" becomes
    // "Notes/A.md".
    std::string rel = e.rel_path.substr(sync::kManagedEntryPrefix.size());
    if (wanted.contains(rel)) continue;
    // The result is not looked at: the entry is dropped whether or not the file could be moved.
    sync::move_to_removed(link.folder, rel, kNotesFolder);
    if (auto gone = store::delete_sync_entry(db, link.id, e.rel_path); !gone)
      return fail(from_store(gone.error()));
  }
  return Unit{};
}

}  // namespace

void save_mirror_summary(store::LibraryStore& store, std::string_view key, uint64_t papers,
                         int64_t synced_at) {
  json::OrderedJson summary = json::OrderedJson::object();
  summary["papers"] = papers;
  summary["synced_at"] = synced_at;
  // A failed write is ignored, so a finished mirror does not count as failed for want of its
  // summary.
  static_cast<void>(store::kv_set(store, key, json::to_compact(summary)));
}

StageResult<sync::MirrorReport> mirror_project(app::Core& core, const store::SyncLink& link,
                                               std::stop_token stop) {
  MirrorReport report;
  store::LibraryStore& db = *core.store;
  // The totals are not known yet, so the stage is announced with 0 of 0.
  app::publish_link_status(*core.sync, link.id,
                           sync::LinkStatus::syncing(sync::SyncStage::Mirroring, 0, 0));
  // Done before any saving, so a linked folder that has vanished ends the pass before papers are
  // fetched for it.
  MO_TRY(prepare_mirror_root(link));

  if (auto saved = offline::save_project_offline(*core.offline, link.project_id, std::nullopt,
                                                 std::nullopt, stop);
      !saved)
    return fail(from_offline(saved.error()));
  // This one list serves the saves, the mirroring and the removals. A paper that joins or leaves
  // the project after this point is dealt with by a later pass.
  auto ids = store::list_project_paper_ids(db, link.project_id);
  if (!ids) return fail(from_store(ids.error()));
  MO_TRY(save_missing_papers(core, link, *ids, report, stop));

  MO_TRY_ASSIGN(FolderMap folders, remembered_folders(db, link.id));
  std::unordered_map<int64_t, std::string> names;
  for (const auto& [id, f] : folders) names.emplace(id, f.name);
  const std::filesystem::path papers_dir =
      std::filesystem::path(link.folder) / std::string(sync::kMirrorRootName) / std::string(kPapersFolder);
  // Built from the names found in the Papers folder and the remembered ones. A new paper therefore
  // avoids a folder the user made there as well as a remembered folder that is missing from the
  // disk at the moment.
  sync::NameKeySet taken = sync::name_key_set_with(sync::list_folder_names(papers_dir), &names);
  const std::unordered_set<int64_t> in_project(ids->begin(), ids->end());

  for (int64_t id : *ids) {
    if (stop.stop_requested()) return fail(StageError::stopped());
    MO_TRY_ASSIGN(bool mirrored, mirror_paper(core, link, id, folders, taken, report));
    if (mirrored) ++report.papers;
  }
  // Every earlier error or stop returns before this line, so no paper's folder is moved away by a
  // pass that broke off while writing. Papers that could not be saved are still in in_project and
  // keep the folder they had.
  MO_TRY(remove_departed_papers(core, link, folders, in_project, report));

  MO_TRY_ASSIGN(std::unordered_set<std::string> wanted_notes, mirror_notes(core, link, report));
  auto project = store::get_project(db, link.project_id);
  if (!project) return fail(from_store(project.error()));
  // Both the project's row and its BibTeX text may be absent; the pass then goes on without
  // writing a bibliography.
  if (*project && (*project)->bibtex) {
    MO_TRY(mirror_text(core, link, "references.bib", *(*project)->bibtex, report));
    report.bibliography = true;
  }
  // Runs after the notes are written, because it needs the complete set of their paths: a partial
  // set would send current notes to Removed.
  MO_TRY(remove_departed_notes(core, link, wanted_notes));

  // Saved last, so a failed or stopped pass leaves the previous summary in place. The count covers
  // the papers mirrored in this pass, not all papers of the project.
  save_mirror_summary(db, store::sync_key("mirror", link.id), report.papers, core.clock->unix_now());
  return report;
}

StageResult<sync::MirrorReport> ProjectMirrorStage::mirror_project(app::Core& core,
                                                                   const store::SyncLink& link,
                                                                   std::stop_token stop) {
  // The namespace has to be spelled out: the bare name would find this member function first and
  // call itself without end.
  return engine::mirror_project(core, link, stop);
}

}  // namespace mo::engine
