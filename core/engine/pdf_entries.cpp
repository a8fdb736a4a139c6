#include "core/engine/pdf_entries.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/store/kv.h"

namespace mo::engine {

std::vector<PdfEntry> load_pdf_entries(store::LibraryStore& store, int64_t link_id) {
  constexpr int64_t kPage = 1000;
  std::vector<PdfEntry> out;
  std::optional<std::string> after;
  for (;;) {
    auto rows = store::list_sync_entries_page(store, link_id, store::kPdfEntryPrefix, after, kPage);
    if (!rows) return {};
    if (rows->empty()) return out;
    // The rows are moved out below: the page's last key first.
    std::string last = rows->back().rel_path;
    for (store::SyncEntry& row : *rows) {
      auto record = sync::deserialize_pdf_record(row.state);
      if (!record) continue;
      row.state = std::string();
      out.push_back(PdfEntry{std::move(row), std::move(*record)});
    }
    if (static_cast<int64_t>(rows->size()) < kPage) return out;
    after = std::move(last);
  }
}

std::optional<sync::ScannedFile> known_file_from_entry(const PdfEntry& e) {
  if (!e.entry.sha256 || e.entry.sha256->empty()) return std::nullopt;
  return sync::ScannedFile{std::string(e.path()), *e.entry.sha256,
                           e.entry.size < 0 ? 0 : static_cast<uint64_t>(e.entry.size),
                           e.entry.mtime};
}

std::unordered_multimap<std::string_view, const PdfEntry*> records_by_hash(
    const std::vector<PdfEntry>& entries) {
  std::unordered_multimap<std::string_view, const PdfEntry*> out;
  out.reserve(entries.size());
  for (const PdfEntry& e : entries)
    if (e.entry.sha256 && !e.entry.sha256->empty()) out.emplace(std::string_view(*e.entry.sha256), &e);
  return out;
}

int choice_weight(const sync::PdfRecord& r) {
  if (r.manual || r.state == sync::PdfState::Ignored) return 2;
  return r.paper_id.has_value() || r.sent ? 1 : 0;
}

bool holds_user_choices(const sync::PdfRecord& r) { return choice_weight(r) > 0; }

namespace {

// One file of a scan that needs a record, and the entry it takes one from.
struct Needing {
  const sync::ScannedFile* file;
  const PdfEntry* from = nullptr;
};

struct ContentGroup {
  std::vector<Needing*> files;  // found with this content, in path order
  std::vector<const PdfEntry*> holders;  // stored with it, in key order
};

// Gives the files of one content their records. `freed` says which holders
// no longer hold it at their own path (1: gone, 2: changed); `in_place`
// gives the files found unchanged. Records that go onto such a file are
// added to `onto_twins`.
void match_one_content(ContentGroup& group, const std::unordered_map<std::string_view, int>& freed,
                       const std::unordered_map<std::string_view, const sync::ScannedFile*>& in_place,
                       std::vector<ContentMatch>& onto_twins) {
  auto freed_kind = [&](const PdfEntry* e) {
    auto it = freed.find(e->path());
    return it == freed.end() ? 0 : it->second;
  };
  auto weight = [](const PdfEntry* e) { return choice_weight(e->record); };
  // Entries that no longer hold this content here: the content found
  // elsewhere is theirs, moved. Each goes to one file only. The one holding
  // what the user typed or chose goes first (twins describe one paper), then
  // one holding what the service made of it, then a gone entry before a
  // changed one, then key order; and each takes the file that kept its size
  // and time (a rename keeps them) when one is left.
  std::vector<const PdfEntry*> moved;
  for (const PdfEntry* e : group.holders)
    if (freed_kind(e) != 0) moved.push_back(e);
  std::stable_sort(moved.begin(), moved.end(), [&](const PdfEntry* a, const PdfEntry* b) {
    if (weight(a) != weight(b)) return weight(a) > weight(b);
    return freed_kind(a) < freed_kind(b);
  });
  auto same_facts = [](const PdfEntry* e, const sync::ScannedFile& f) {
    return e->entry.size == static_cast<int64_t>(f.size) && e->entry.mtime == f.mtime;
  };
  std::vector<bool> placed(moved.size(), false);
  size_t tier_begin = 0;
  while (tier_begin < moved.size()) {
    size_t tier_end = tier_begin;
    while (tier_end < moved.size() && weight(moved[tier_end]) == weight(moved[tier_begin])) ++tier_end;
    for (bool by_facts : {true, false}) {
      for (size_t i = tier_begin; i < tier_end; ++i) {
        if (placed[i]) continue;
        for (Needing* n : group.files) {
          if (n->from || (by_facts && !same_facts(moved[i], *n->file))) continue;
          n->from = moved[i];
          placed[i] = true;
          break;
        }
      }
    }
    tier_begin = tier_end;
  }
  // What the user typed or chose on a file gone or changed, and what the
  // service made of it, stay with its content: a twin still in place whose
  // own record weighs less takes it (the one weighing least first, then in
  // key order).
  std::vector<const PdfEntry*> twins;
  for (const PdfEntry* e : group.holders)
    if (freed_kind(e) == 0 && in_place.contains(e->path())) twins.push_back(e);
  std::stable_sort(twins.begin(), twins.end(),
                   [&](const PdfEntry* a, const PdfEntry* b) { return weight(a) < weight(b); });
  auto twin = twins.begin();
  for (size_t i = 0; i < moved.size() && twin != twins.end(); ++i) {
    if (placed[i] || weight(moved[i]) == 0 || weight(*twin) >= weight(moved[i])) continue;
    onto_twins.push_back({in_place.at((*twin)->path()), moved[i]});
    placed[i] = true;
    ++twin;
  }
  // Files left over are copies: the record of the entry weighing most, the
  // last in key order among equals.
  const PdfEntry* copied = nullptr;
  for (const PdfEntry* e : group.holders)
    if (!copied || weight(e) >= weight(copied)) copied = e;
  for (Needing* n : group.files)
    if (!n->from) n->from = copied;
}

}  // namespace

std::string waiting_place(std::string_view sha256) {
  std::string out(kWaitingPlace);
  out.append(sha256);
  return out;
}

bool is_waiting_place(std::string_view path) { return path.starts_with(kWaitingPlace); }

ContentMatches match_records_by_content(const std::vector<PdfEntry>& entries,
                                        const sync::FolderScan& scan) {
  ContentMatches out;
  if (scan.new_files.empty() && scan.changed_files.empty() && scan.removed_files.empty()) return out;
  // Known files whose bytes may be in a place the scan could not look at.
  std::unordered_set<std::string_view> held;
  for (const sync::HeldFile& h : scan.held) held.insert(h.path);
  const auto by_hash = records_by_hash(entries);
  // Paths whose stored content is no longer there: 1 gone, 2 changed. A
  // record waiting by content is at a place no scan finds: always gone.
  std::unordered_map<std::string_view, int> freed;
  for (const sync::ScannedFile& f : scan.removed_files) freed.emplace(f.path, 1);
  for (const sync::ScannedFile& f : scan.changed_files) freed.emplace(f.path, 2);
  std::unordered_map<std::string_view, const sync::ScannedFile*> in_place;
  for (const sync::ScannedFile& f : scan.unchanged_files) in_place.emplace(f.path, &f);
  std::unordered_map<std::string_view, const PdfEntry*> entry_at;
  for (const PdfEntry& e : entries) entry_at.emplace(e.path(), &e);

  // Both lists are in path order: one merge gives every file in that order.
  std::vector<Needing> needing;
  std::vector<ContentMatch> onto_twins;
  needing.reserve(scan.changed_files.size() + scan.new_files.size());
  auto c = scan.changed_files.begin(), n = scan.new_files.begin();
  while (c != scan.changed_files.end() || n != scan.new_files.end()) {
    const sync::ScannedFile* f =
        n == scan.new_files.end() || (c != scan.changed_files.end() && c->path < n->path) ? &*c++ : &*n++;
    needing.push_back({f});
  }
  std::unordered_map<std::string_view, ContentGroup> groups;
  for (Needing& f : needing)
    if (by_hash.contains(f.file->sha256)) groups[f.file->sha256].files.push_back(&f);
  // A freed record holding the user's choices may have a twin to go to.
  for (const PdfEntry& e : entries)
    if (e.entry.sha256 && freed.contains(e.path()) && holds_user_choices(e.record))
      groups.try_emplace(*e.entry.sha256);
  for (auto& [hash, group] : groups) {
    auto [from, to] = by_hash.equal_range(hash);
    for (auto it = from; it != to; ++it) group.holders.push_back(it->second);
    // `entries` is in key order, and so are pointers into it.
    std::sort(group.holders.begin(), group.holders.end());
    match_one_content(group, freed, in_place, onto_twins);
  }

  std::vector<const sync::ScannedFile*> new_left;
  for (const Needing& f : needing) {
    if (f.from)
      out.carried.push_back({f.file, f.from});
    else if (freed.contains(f.file->path))
      out.to_identify.push_back(f.file);
    else
      new_left.push_back(f.file);
  }
  std::sort(onto_twins.begin(), onto_twins.end(),
            [](const ContentMatch& a, const ContentMatch& b) { return a.file->path < b.file->path; });
  out.carried.insert(out.carried.end(), onto_twins.begin(), onto_twins.end());
  out.to_identify.insert(out.to_identify.end(), new_left.begin(), new_left.end());

  std::unordered_set<const PdfEntry*> placed;
  for (const ContentMatch& m : out.carried) placed.insert(m.from);

  // A file written over is read like any new PDF. The record holding the
  // user's choices that its path held, when it goes to no file and its
  // bytes are nowhere here but may be where the scan could not look, waits
  // for them by content: they may have been moved there before the name was
  // reused. One record waits per content (twins describe one paper): the
  // one weighing most.
  if (!held.empty()) {
    std::unordered_set<std::string_view> present;
    present.reserve(scan.files.size());
    for (const sync::ScannedFile& f : scan.files) present.insert(f.sha256);
    std::map<std::string_view, const PdfEntry*> waits;  // by content
    for (const sync::ScannedFile& f : scan.changed_files) {
      if (!held.contains(f.path)) continue;
      auto it = entry_at.find(f.path);
      if (it == entry_at.end()) continue;
      const PdfEntry* e = it->second;
      if (!e->entry.sha256 || e->entry.sha256->empty() || !holds_user_choices(e->record) ||
          placed.contains(e) || present.contains(*e->entry.sha256))
        continue;
      const std::string_view hash = *e->entry.sha256;
      int already = -1;
      if (auto w = entry_at.find(waiting_place(hash)); w != entry_at.end() && !placed.contains(w->second))
        already = choice_weight(w->second->record);
      auto [slot, fresh] = waits.emplace(hash, e);
      if (!fresh && choice_weight(slot->second->record) >= choice_weight(e->record)) continue;
      if (choice_weight(e->record) >= already) slot->second = e;
      else waits.erase(slot);
    }
    for (const auto& [hash, e] : waits) {
      sync::ScannedFile place{waiting_place(hash), std::string(hash),
                              e->entry.size < 0 ? 0 : static_cast<uint64_t>(e->entry.size), e->entry.mtime};
      out.to_wait.push_back({std::move(place), e});
    }
  }

  for (const sync::ScannedFile& f : scan.removed_files) {
    auto it = entry_at.find(f.path);
    if (!held.contains(f.path) || (it != entry_at.end() && placed.contains(it->second)))
      out.gone.push_back(f.path);
    else
      out.waiting.insert(f.path);
  }
  return out;
}

Result<Unit, std::string> save_scanned_pdf(store::LibraryStore& store, Clock& clock,
                                           int64_t link_id, const sync::ScannedFile& file,
                                           const sync::PdfRecord& record) {
  return store::save_scanned_pdf_record(store, clock, link_id, file, record);
}

void update_pdf_entry(store::LibraryStore& store, Clock& clock, int64_t link_id,
                      std::string_view path, const std::function<void(sync::PdfRecord&)>& change) {
  static_cast<void>(store::update_pdf_record(store, clock, link_id, path, change));
}

void mark_pdf_matched(store::LibraryStore& store, Clock& clock, int64_t link_id,
                      std::string_view path, int64_t paper_id) {
  update_pdf_entry(store, clock, link_id, path, [&](sync::PdfRecord& r) {
    r.state = sync::PdfState::Matched;
    r.paper_id = paper_id;
    r.waiting = false;
  });
}

void mark_pdf_preparing(store::LibraryStore& store, Clock& clock, int64_t link_id,
                        std::string_view path) {
  update_pdf_entry(store, clock, link_id, path,
                   [](sync::PdfRecord& r) { r.state = sync::PdfState::PreparingText; });
}

void mark_pdf_added(store::LibraryStore& store, Clock& clock, int64_t link_id,
                    std::string_view path) {
  update_pdf_entry(store, clock, link_id, path,
                   [](sync::PdfRecord& r) { r.state = sync::PdfState::Added; });
}

void mark_pdf_failed(store::LibraryStore& store, Clock& clock, int64_t link_id,
                     std::string_view path, std::string text) {
  update_pdf_entry(store, clock, link_id, path, [&](sync::PdfRecord& r) {
    r.state = sync::PdfState::Failed;
    r.detail = text;
  });
}

void mark_pdf_import_failed(store::LibraryStore& store, Clock& clock, int64_t link_id,
                            std::string_view path, std::optional<std::string> text) {
  mark_pdf_failed(store, clock, link_id, path,
                  text ? std::move(*text) : std::string(kImportFailedDetail));
}

std::vector<PathIdent> pdfs_to_send(const std::vector<PdfEntry>& entries) {
  std::vector<PathIdent> out;
  for (const PdfEntry& e : entries)
    if (e.record.state == sync::PdfState::Queued && !e.record.sent && e.record.ident &&
        !is_waiting_place(e.path()))
      out.push_back(PathIdent{std::string(e.path()), *e.record.ident});
  return out;
}

std::vector<std::pair<std::string, sync::PdfRecord>> pdfs_awaiting_import(
    const std::vector<PdfEntry>& entries) {
  std::vector<std::pair<std::string, sync::PdfRecord>> out;
  for (const PdfEntry& e : entries)
    if (e.record.sent && (e.record.state == sync::PdfState::Queued ||
                          e.record.state == sync::PdfState::PreparingText))
      out.emplace_back(std::string(e.path()), e.record);
  return out;
}

uint64_t count_pdfs_needing_help(const std::vector<PdfEntry>& entries) {
  uint64_t n = 0;
  for (const PdfEntry& e : entries)
    if ((e.record.state == sync::PdfState::Failed || e.record.state == sync::PdfState::NeedsHelp) &&
        !is_waiting_place(e.path()))
      ++n;
  return n;
}

uint64_t count_pdfs_needing_help(store::LibraryStore& store, int64_t link_id) {
  return count_pdfs_needing_help(load_pdf_entries(store, link_id));
}

void save_skipped_pdfs(store::LibraryStore& store, std::string_view key,
                       const std::vector<sync::SkippedPdf>& skipped) {
  static_cast<void>(store::kv_set(store, key, sync::serialize_skipped_pdfs(skipped)));
}

}  // namespace mo::engine
