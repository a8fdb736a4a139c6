// Sync links and their per-file entries in the store: reading links with
// their options, creating links, and reading, writing and deleting entries
// (a PDF's identification record among them).
//
// The sync engine's shared context does not exist in the core yet, so the
// entry writers take the store and the clock they use from it. They report a
// store failure as its display text, which the engine turns into its own error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/store/store.h"
#include "core/sync/link_error.h"
#include "core/sync/link_options.h"
#include "core/sync/pdf_record.h"
#include "core/sync/scan.h"

namespace mo::store {

struct SyncLinkRow {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string folder;
  std::string options_json;  // the link's options as compact JSON
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const SyncLinkRow&) const = default;
};

// A link with its options read.
struct SyncLink {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string folder;
  sync::LinkOptions options;
  int64_t created_at = 0;
  bool operator==(const SyncLink&) const = default;
};

// One thing the sync remembers about a file of a link. The key tells the
// kinds apart: "pdf:" + path for a PDF's record (state = its JSON), "file:" +
// path for project files, and the mirror's own keys.
struct SyncEntry {
  int64_t link_id = 0;
  std::string rel_path;
  int64_t size = 0;
  int64_t mtime = 0;  // as the writer gives it (scans: nanoseconds since 1970)
  std::optional<std::string> sha256;
  std::optional<std::string> remote_etag;
  std::string state;
  int64_t updated_at = 0;
  bool operator==(const SyncEntry&) const = default;
};

inline constexpr std::string_view kPdfEntryPrefix = "pdf:";
// "pdf:" glued to the path relative to the linked folder, as the engine gives it.
std::string pdf_entry_key(std::string_view rel_path);

// ---- links

// Every row, ascending id.
StoreResult<std::vector<SyncLinkRow>> list_sync_link_rows(LibraryStore& store);
// Every link, ascending id. Options that cannot be read count as all off.
Result<std::vector<SyncLink>, sync::LinkError> list_sync_links(LibraryStore& store);
// NotLinked when no row has the id; Store when the query fails.
Result<SyncLink, sync::LinkError> get_sync_link(LibraryStore& store, int64_t link_id);
// created_at = updated_at = now; the new id. Ids are never reused, also
// after a link is deleted, so stale per-link records cannot attach to a new link.
StoreResult<int64_t> insert_sync_link(LibraryStore& store, int64_t project_id,
                                      std::string_view folder, std::string_view options_json,
                                      int64_t now);

// Writes the options text and updated_at; false when no row has the id.
StoreResult<bool> update_sync_link_options(LibraryStore& store, int64_t link_id,
                                           std::string_view options_json, int64_t now);
// Deletes the link; its entries go with it (foreign key cascade). Deleting a
// missing link succeeds.
StoreResult<Unit> delete_sync_link(LibraryStore& store, int64_t link_id);

// ---- entries

StoreResult<std::optional<SyncEntry>> get_sync_entry(LibraryStore& store, int64_t link_id,
                                                     std::string_view rel_path);
// Every entry of the link whatever its key, ordered by key (byte order).
StoreResult<std::vector<SyncEntry>> list_sync_entries(LibraryStore& store, int64_t link_id);
// One page of the link's entries whose keys start with `prefix` (not empty),
// in key order: from the first such key, or after `after`; at most `limit`.
// Large folders are read page by page, so neither the lock nor the rows of
// all entries at once are held.
StoreResult<std::vector<SyncEntry>> list_sync_entries_page(LibraryStore& store, int64_t link_id,
                                                           std::string_view prefix,
                                                           const std::optional<std::string>& after,
                                                           int64_t limit);
// Inserts or replaces every column but the key (absent values as NULL);
// updated_at from the clock, read before the lock. Fails (foreign key) when
// the link does not exist.
Result<Unit, std::string> upsert_sync_entry(LibraryStore& store, Clock& clock, int64_t link_id,
                                            std::string_view rel_path, int64_t size, int64_t mtime,
                                            const std::optional<std::string>& sha256,
                                            const std::optional<std::string>& remote_etag,
                                            std::string_view state);
// Deleting an entry that is not there succeeds.
StoreResult<Unit> delete_sync_entry(LibraryStore& store, int64_t link_id,
                                    std::string_view rel_path);

// Writes the record of the PDF at `rel_path` (relative to the folder, without
// the key prefix), keeping the size, time and hash last recorded in `entry`;
// the remote etag is cleared.
Result<Unit, std::string> save_pdf_record(LibraryStore& store, Clock& clock, int64_t link_id,
                                          std::string_view rel_path, const SyncEntry& entry,
                                          const sync::PdfRecord& record);
// Reads the record of the PDF at `rel_path`, lets `change` edit it and writes
// it back with the row's own size, time and hash, under one hold of the
// store's lock: nothing can change or delete the row in between. False (and
// nothing written) when there is no row or its record does not read.
StoreResult<bool> update_pdf_record(LibraryStore& store, Clock& clock, int64_t link_id,
                                    std::string_view rel_path,
                                    const std::function<void(sync::PdfRecord&)>& change);
// The same with the file facts of a fresh scan.
Result<Unit, std::string> save_scanned_pdf_record(LibraryStore& store, Clock& clock,
                                                  int64_t link_id, const sync::ScannedFile& file,
                                                  const sync::PdfRecord& record);

// A PDF found with the content of a known one (moved, copied, renamed or
// swapped): its row takes the record stored under `from` (relative to the
// folder), or `record` when that row is gone or does not read.
struct CarriedPdfRecord {
  sync::ScannedFile file;
  std::string from;
  sync::PdfRecord record;
};
// In one transaction: reads every carried record, writes each at its new
// path, then deletes the rows of the `gone` paths. A record is thus always
// at its old path or its new one, however the program stops.
Result<Unit, std::string> carry_pdf_records(LibraryStore& store, Clock& clock, int64_t link_id,
                                            const std::vector<CarriedPdfRecord>& carried,
                                            const std::vector<std::string>& gone);

}  // namespace mo::store
