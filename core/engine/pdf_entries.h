// The PDF entries of a linked folder: one sync_entries row per PDF, keyed
// "pdf:" + its path, whose state column holds the PDF's record as JSON. The
// import pass, the import requests and the following of imports read and
// change them only through here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/store/store.h"
#include "core/store/sync_links.h"
#include "core/sync/pdf_record.h"
#include "core/sync/scan.h"

namespace mo::engine {

// One PDF entry as the engine reads it. The row's state text is dropped once
// parsed into `record`: large folders keep tens of thousands of these.
struct PdfEntry {
  store::SyncEntry entry;
  sync::PdfRecord record;
  // The PDF's path relative to the folder: the key without "pdf:".
  std::string_view path() const { return std::string_view(entry.rel_path).substr(4); }
};

// A PDF and its identifier text.
struct PathIdent {
  std::string path;
  std::string ident;
  bool operator==(const PathIdent&) const = default;
};

// The link's PDF entries in key order. Rows of other kinds and records that
// do not read are left out; a store error gives none.
std::vector<PdfEntry> load_pdf_entries(store::LibraryStore& store, int64_t link_id);

// What a scan is told of a file it saw before; none without a stored hash.
std::optional<sync::ScannedFile> known_file_from_entry(const PdfEntry& e);

// Each stored hash to every entry holding it (twins share one). The map
// points into `entries`, which must outlive it.
std::unordered_multimap<std::string_view, const PdfEntry*> records_by_hash(
    const std::vector<PdfEntry>& entries);

// A file of a scan that takes the record of a stored entry.
struct ContentMatch {
  const sync::ScannedFile* file;
  const PdfEntry* from;
};

// What a record holds that must not give way to another record of the same
// content: 2 what the user typed or chose (an identifier, an ignore), 1 only
// what the service made of the PDF (a paper id, a sent mark), 0 nothing.
int choice_weight(const sync::PdfRecord& r);
// choice_weight above 0.
bool holds_user_choices(const sync::PdfRecord& r);

// Where a record waits for its bytes when no file holds them in sight: a
// path no scan gives (its first component is hidden), followed by the
// content's hash. Such a row is never sent, counted or shown; each scan
// finds it gone, so the record goes to a file with its bytes as a moved
// PDF's would, and goes for good once no place the scan could not look at
// may hold its bytes.
inline constexpr std::string_view kWaitingPlace = ".waiting-by-content/";
std::string waiting_place(std::string_view sha256);
bool is_waiting_place(std::string_view path);

// A record set to wait by content: `place` (at waiting_place of the old
// bytes, with their size and time) takes the record of `from`.
struct WaitingMatch {
  sync::ScannedFile place;
  const PdfEntry* from;
};

// The files of `scan` that need a record (new and changed ones, in path
// order), each given a stored record by its content or left to be read.
// Entries with the same content describe the same paper. An entry whose
// file is gone or changed in this scan no longer holds its content: a file
// with that content is that file moved (or swapped, or moved over another)
// and takes its record; each such entry's record goes to one file only.
// Among several such entries, the one weighing most (choice_weight) goes
// first, then a gone one before a changed one, then key order; each takes
// the file with its size and time when one is left. A file of a content
// whose entries are all placed or still in place is a copy (also one made
// over another file) and takes the record of the entry weighing most, the
// last in key order among equals. A record holding the user's choices whose
// content is found at no new or changed path goes to a twin found unchanged
// whose own record weighs less (`carried` then names that unchanged file).
// A changed file is read like any other, and the record holding the user's
// choices that its path held, if it goes to no file and its bytes are
// nowhere in sight but may be where the scan could not look (`scan.held`),
// waits by content (`to_wait`): they may have been moved there before the
// name was reused. The results point into `entries` and `scan`.
struct ContentMatches {
  std::vector<ContentMatch> carried;
  std::vector<const sync::ScannedFile*> to_identify;  // changed ones first, then new ones
  std::vector<WaitingMatch> to_wait;                   // by content
  // The removed files whose rows go: those no place the scan could not
  // look at may hold, and those whose record went to a file found here.
  std::vector<std::string> gone;
  // The other removed files: they may be where the scan could not look, so
  // their rows wait.
  std::unordered_set<std::string_view> waiting;
};
ContentMatches match_records_by_content(const std::vector<PdfEntry>& entries,
                                        const sync::FolderScan& scan);

// Writes the PDF's row with the file's facts and the record.
Result<Unit, std::string> save_scanned_pdf(store::LibraryStore& store, Clock& clock,
                                           int64_t link_id, const sync::ScannedFile& file,
                                           const sync::PdfRecord& record);

// The update of one PDF's record: read, changed by `change`, written back
// with the row's own size, time and hash, all under one hold of the store's
// lock. A user's action on the PDF is then never lost to an engine update,
// and a row deleted meanwhile is not brought back. A missing row, a record
// that does not read and a store error leave everything as it was.
void update_pdf_entry(store::LibraryStore& store, Clock& clock, int64_t link_id,
                      std::string_view path, const std::function<void(sync::PdfRecord&)>& change);

inline constexpr std::string_view kImportFailedDetail = "the server could not prepare this paper";

void mark_pdf_matched(store::LibraryStore& store, Clock& clock, int64_t link_id,
                      std::string_view path, int64_t paper_id);
void mark_pdf_preparing(store::LibraryStore& store, Clock& clock, int64_t link_id,
                        std::string_view path);
void mark_pdf_added(store::LibraryStore& store, Clock& clock, int64_t link_id,
                    std::string_view path);
void mark_pdf_failed(store::LibraryStore& store, Clock& clock, int64_t link_id,
                     std::string_view path, std::string text);
// With no text: "the server could not prepare this paper".
void mark_pdf_import_failed(store::LibraryStore& store, Clock& clock, int64_t link_id,
                            std::string_view path, std::optional<std::string> text);

// Queued, not sent, with an identifier: what is to be sent, in entry order
// (a record waiting by content never is).
std::vector<PathIdent> pdfs_to_send(const std::vector<PdfEntry>& entries);
// Sent and queued or preparing its text: what the service is still working on.
std::vector<std::pair<std::string, sync::PdfRecord>> pdfs_awaiting_import(
    const std::vector<PdfEntry>& entries);
// Entries in state failed or needs_help (but records waiting by content).
uint64_t count_pdfs_needing_help(const std::vector<PdfEntry>& entries);
uint64_t count_pdfs_needing_help(store::LibraryStore& store, int64_t link_id);

// Stores the list under `key` ("[]" when empty); a store error is dropped.
void save_skipped_pdfs(store::LibraryStore& store, std::string_view key,
                       const std::vector<sync::SkippedPdf>& skipped);

}  // namespace mo::engine
