#include "core/engine/pdf_entries.h"

#include <algorithm>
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

ContentMatches match_records_by_content(const std::vector<PdfEntry>& entries,
                                        const sync::FolderScan& scan) {
  ContentMatches out;
  if (scan.new_files.empty() && scan.changed_files.empty()) return out;
  const auto by_hash = records_by_hash(entries);
  // Paths whose stored content is no longer there.
  std::unordered_set<std::string_view> freed;
  for (const sync::ScannedFile& f : scan.removed_files) freed.insert(f.path);
  for (const sync::ScannedFile& f : scan.changed_files) freed.insert(f.path);
  std::unordered_set<const PdfEntry*> moved;

  std::vector<const sync::ScannedFile*> changed_left, new_left;
  std::vector<const PdfEntry*> holders;
  auto take = [&](const sync::ScannedFile& file, bool is_new) {
    holders.clear();
    auto [from, to] = by_hash.equal_range(file.sha256);
    for (auto it = from; it != to; ++it) holders.push_back(it->second);
    // `entries` is in key order, and so are pointers into it.
    std::sort(holders.begin(), holders.end());
    for (const PdfEntry* e : holders) {
      if (freed.contains(e->path()) && moved.insert(e).second) {
        out.carried.push_back({&file, e});
        return;
      }
    }
    if (is_new && !holders.empty()) {
      out.carried.push_back({&file, holders.back()});
      return;
    }
    (is_new ? new_left : changed_left).push_back(&file);
  };
  // Both lists are in path order: one merge visits every file in that order.
  auto c = scan.changed_files.begin(), n = scan.new_files.begin();
  while (c != scan.changed_files.end() || n != scan.new_files.end()) {
    if (n == scan.new_files.end() || (c != scan.changed_files.end() && c->path < n->path))
      take(*c++, false);
    else
      take(*n++, true);
  }
  out.to_identify = std::move(changed_left);
  out.to_identify.insert(out.to_identify.end(), new_left.begin(), new_left.end());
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
    if (e.record.state == sync::PdfState::Queued && !e.record.sent && e.record.ident)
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
    if (e.record.state == sync::PdfState::Failed || e.record.state == sync::PdfState::NeedsHelp) ++n;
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
