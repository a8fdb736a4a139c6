// What the offline library holds, as the pages ask for it: the listing of
// saved papers (LibraryEntry), the storage use against the cap, and the
// saved/saving/queued/ready/failed status of one paper or one project.
// Nothing here writes to the store or to disk.
//
// These take the pieces they use rather than the core or the offline
// library's context: the store (`OfflineLibrary::store`), the default cap
// (`settings.default_storage_cap`) and the job queue's answer to "is a job
// for this queued or running" as a callback (JobsPendingFor), so the status
// tables run without a core or a queue. The *_blocking functions and
// offline_status_of block on store work and belong on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/command_error.h"
#include "core/app/jobs.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/offline/errors.h"
#include "core/store/bundles.h"
#include "core/store/fulltext.h"
#include "core/store/papers.h"
#include "core/store/store.h"

namespace mo::offline {

// The number of save steps a bundle goes through (meta … manifest).
inline constexpr uint64_t kSaveStepsTotal = 10;

// One saved paper as the library page lists it.
struct LibraryEntry {
  int64_t paper_id = 0;
  std::string title;
  std::string state;  // "saving", "ready" or "failed"
  uint64_t bytes = 0;
  std::optional<std::string> transcript_status;
  std::optional<std::string> pdf_status;
  std::optional<int64_t> saved_at;
  std::optional<int64_t> checked_at;
  std::string authors;
  std::optional<int32_t> published_year;
  std::optional<std::string> category;
  std::optional<std::string> arxiv_id;
  std::vector<store::LibraryProject> projects;  // by name, then id
  bool has_text = false;
  bool has_figures = false;
  bool has_pdf = false;
  std::optional<std::string> error;  // as stored
  uint64_t steps_done = 0;
  uint64_t steps_total = kSaveStepsTotal;
  bool operator==(const LibraryEntry&) const = default;
};

// The year of a published date: its first four characters (the text is
// exactly four bytes, or its fifth byte starts a character) as four digits
// or a sign and three digits. "2021-06-30" → 2021, "-123" → -123, "21" or
// "n.d." → none.
std::optional<int32_t> published_year(std::optional<std::string_view> published_date);

// The first piece of the categories text split at Unicode white space
// ("cs.LG stat.ML" → "cs.LG"); none when there is no piece.
std::optional<std::string_view> first_category(std::string_view categories);

LibraryEntry library_entry_from_row(const store::LibraryRow& row);
std::vector<LibraryEntry> library_entries(std::span<const store::LibraryRow> rows);

json::OrderedJson library_entry_to_json(const LibraryEntry& entry);
// A JSON array of entries, in the given order.
json::OrderedJson serialize_library_entry(std::span<const LibraryEntry> entries);

// Every bundle, the largest first, equal sizes by ascending paper id. A store
// error goes to the page through library_read_error.
store::StoreResult<store::LibraryListing> offline_list_blocking(store::LibraryStore& store);

// The `offline_list` reply: the listing's entries as a JSON array, written
// straight from its rows. The text is serialize_library_entry's for the
// same entries, byte for byte. It is written into spare_text()'s buffer;
// whoever lets the reply go may hand it back there.
std::string library_list_json(const store::LibraryListing& listing);

// The listing with the bytes it takes and the cap in force.
struct StorageUse {
  uint64_t used_bytes = 0;  // sum of the entries' bytes
  uint64_t cap_bytes = 0;
  std::vector<LibraryEntry> papers;  // listing order
  bool operator==(const StorageUse&) const = default;
};

json::OrderedJson storage_use_to_json(const StorageUse& use);

// What the storage query reads: the listing itself, its total and the cap.
struct StorageListing {
  uint64_t used_bytes = 0;  // sum of the papers' bytes, a negative sum counting 0
  uint64_t cap_bytes = 0;
  store::LibraryListing papers;
};

// The listing, its byte total and the cap ("offline.storage_cap_bytes", or
// `default_cap` when it is missing or unreadable). A store error while
// listing comes back as Store (the command answers offline_command_error).
OfflineResult<StorageListing> offline_storage_blocking(store::LibraryStore& store,
                                                       uint64_t default_cap);

// The `offline_storage` reply (StorageUse's keys), written straight from
// the listing: storage_use_to_json's text for the same use, byte for byte.
std::string storage_use_json(const StorageListing& use);

enum class OfflineState { NotSaved, Saving, Ready, Queued, Failed };
// "not_saved", "saving", "ready", "queued", "failed".
std::string_view offline_state_text(OfflineState s);

// The status of one paper (kind "paper") or one project (kind "project").
// The members that do not apply to the kind are none and written as null.
struct OfflineStatus {
  std::string kind;
  int64_t id = 0;
  OfflineState state = OfflineState::NotSaved;
  uint64_t bytes = 0;
  std::optional<int64_t> saved_at;
  std::optional<std::string> transcript_status;  // paper only
  std::optional<std::string> pdf_status;         // paper only
  std::optional<std::string> error;              // paper only: the user's sentence
  std::optional<bool> keep_offline;              // project only
  std::optional<uint64_t> papers_ready;          // project only
  std::optional<uint64_t> papers_total;          // project only
  std::optional<bool> folder_linked;             // project only
  bool operator==(const OfflineStatus&) const = default;
};

json::OrderedJson offline_status_to_json(const OfflineStatus& status);

// The job queue's answer, asked with exactly one id: for a paper, its
// save_paper, refresh_paper and retry_pdf jobs; for a project, its
// save_project jobs. check_fresh jobs never count; a list that cannot be
// read counts as no job. Must not fail. The command layer passes
// app::jobs_pending_for of the core; tests pass a fixed answer.
using JobsPendingFor =
    std::function<app::JobsPending(std::optional<int64_t> paper_id, std::optional<int64_t> project_id)>;

// The decision tables. A paper: without a bundle row, running → saving,
// queued → queued, else not_saved; a ready or failed bundle is what it says;
// a bundle still saving is saving while a job runs, queued while one waits,
// failed when it carries an error (its save stopped), saving otherwise.
OfflineState paper_offline_state(const std::optional<store::BundleRow>& bundle, app::JobsPending jobs);
// A project: every paper ready (and at least one) → ready; a running
// save_project job → saving; some paper ready → saving; a queued job →
// queued; any paper at all → queued; else not_saved.
OfflineState project_offline_state(uint64_t papers_total, uint64_t papers_ready, app::JobsPending jobs);

struct PaperStatusRows {
  std::optional<store::BundleRow> bundle;
  int64_t bytes = 0;  // bundle_size of the paper
};
store::StoreResult<PaperStatusRows> paper_status_blocking(store::LibraryStore& store,
                                                          int64_t paper_id);

struct ProjectStatusRows {
  std::optional<store::ProjectRow> project;
  std::vector<int64_t> paper_ids;  // the project's papers, by position
  std::vector<int64_t> ready_ids;  // every paper with a ready bundle, ascending
  bool folder_linked = false;      // a sync link points at the project
  int64_t ready_bytes = 0;         // bundle sizes of the project's ready papers
};
store::StoreResult<ProjectStatusRows> project_status_blocking(store::LibraryStore& store,
                                                              int64_t project_id);

// The status query. Exactly one id must be given ("invalid_argument", "Ask
// about one paper or one project." otherwise, before the id is looked at);
// it must be 1 or more ("invalid_argument", "That is not a valid id.").
// Store errors answer library_read_error; `jobs` is asked only after the
// store reads succeeded. The reads are not one transaction: a save running
// meanwhile may show half done.
Result<OfflineStatus, app::CommandError> offline_status_of(store::LibraryStore& store,
                                                           std::optional<int64_t> paper_id,
                                                           std::optional<int64_t> project_id,
                                                           const JobsPendingFor& jobs);

}  // namespace mo::offline
