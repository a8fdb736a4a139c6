// Saved-paper bundles in the store: the bundle row of each saved paper, the
// rows of its files, the byte sums behind the storage cap, and the cap.
//
// The offline library's own context does not exist in the core yet, so the
// operations that work through it take just the parts they use: the store,
// the clock (for "now") and the library's default cap. Failures of those
// operations come back as OfflineError (a store failure as its Store variant).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/offline/errors.h"
#include "core/store/store.h"

namespace mo::store {

// How far a bundle's save got. Only the exact texts "ready" and "failed" read
// as such; any other text (a future state, "Ready") reads as Saving, so a row
// this program cannot place is saved again rather than trusted or rejected.
enum class BundleState { Saving, Ready, Failed };

std::string_view bundle_state_text(BundleState s);
BundleState bundle_state_from_text(std::string_view text);

// The whole state of one bundle; one row per paper.
struct BundleRow {
  int64_t paper_id = 0;
  BundleState state = BundleState::Saving;
  std::optional<std::string> transcript_status;
  std::optional<std::string> transcript_reason;
  std::optional<std::string> transcript_source_url;
  std::optional<int64_t> transcript_total_chars;
  std::optional<std::string> transcript_sha256;
  std::optional<std::string> transcript_etag;
  int64_t transcript_next_offset = 0;
  std::optional<std::string> pdf_status;
  std::optional<std::string> pdf_reason;
  std::optional<std::string> pdf_etag;
  std::optional<int64_t> saved_at;
  std::optional<int64_t> checked_at;
  std::optional<std::string> error;
  int64_t updated_at = 0;
  std::vector<std::string> steps_done;  // stored as one text joined with ","
  bool operator==(const BundleRow&) const = default;
};

struct BundleFileRow {
  int64_t paper_id = 0;
  std::string rel_path;  // relative to the paper's bundle directory
  std::string kind;      // chosen by the save ("figure", …)
  int64_t size = 0;
  std::string sha256;    // hexadecimal, as the writer gives it
  bool operator==(const BundleFileRow&) const = default;
};

struct BundleSummary {
  std::optional<std::string> transcript_status;
  std::optional<std::string> transcript_reason;
  std::optional<std::string> pdf_status;
  std::optional<std::string> pdf_reason;
  int64_t paper_id = 0;
  int64_t file_count = 0;
  int64_t total_bytes = 0;  // sizes above 0 only
  bool already_saved = false;
  bool operator==(const BundleSummary&) const = default;
};

// 5 GiB: the cap when the user has set none (or the stored one is unreadable).
inline constexpr uint64_t kDefaultStorageCapBytes = 5'368'709'120ull;

// "a,b" from [a, b]; splitting drops empty pieces, so "", ",a,,b," read as
// [] and [a, b].
std::string join_steps(const std::vector<std::string>& steps);
std::vector<std::string> split_steps(std::string_view text);
// The number of steps split_steps would give, without building the list.
int64_t count_steps(std::string_view text);

// ---- bundle rows

StoreResult<std::optional<BundleRow>> get_bundle(LibraryStore& store, int64_t paper_id);
// Writes the row whole (every column, absent ones as NULL); `now` goes into
// updated_at whatever the row holds.
StoreResult<Unit> upsert_bundle(LibraryStore& store, const BundleRow& row, int64_t now);
// upsert_bundle with now from the clock.
offline::OfflineResult<Unit> save_bundle(LibraryStore& store, Clock& clock, const BundleRow& row);
// Every paper that has a bundle row, whatever its state, ascending.
StoreResult<std::vector<int64_t>> list_bundle_paper_ids(LibraryStore& store);
// A row exists and is Ready; no row is false, not an error.
offline::OfflineResult<bool> is_bundle_ready(LibraryStore& store, int64_t paper_id);
// The statuses of a saved paper with its file count and byte total; NotSaved
// when it has no bundle row. `already_saved` is passed through.
offline::OfflineResult<BundleSummary> bundle_with_files(LibraryStore& store, int64_t paper_id,
                                                        bool already_saved);

// ---- byte sums and the cap

// Sum of the paper's file sizes (0 without files).
StoreResult<int64_t> bundle_size(LibraryStore& store, int64_t paper_id);
// Sum of every other paper's file sizes.
StoreResult<int64_t> other_bundles_size(LibraryStore& store, int64_t paper_id);
// What the library takes on disk: each bundle's byte sum, a negative one
// counting as 0, added up (saturating). The storage listing's total, without
// the listing.
StoreResult<uint64_t> storage_used_bytes(LibraryStore& store);
// The stored cap text: optional "+", then ASCII digits within 64 bits.
std::optional<uint64_t> parse_storage_cap(std::string_view text);
// The cap in bytes from "offline.storage_cap_bytes"; `default_cap` when the
// key is missing, unreadable or cannot be read. Never fails.
uint64_t storage_cap_bytes(LibraryStore& store, uint64_t default_cap);

// ---- bundle files

// Ordered by rel_path (byte order).
StoreResult<std::vector<BundleFileRow>> list_bundle_files(LibraryStore& store, int64_t paper_id);
StoreResult<std::optional<BundleFileRow>> get_bundle_file(LibraryStore& store, int64_t paper_id,
                                                          std::string_view rel_path);
// A path already recorded takes the new kind, size and hash. Fails (foreign
// key) when the paper has no bundle row: the row must be written first.
offline::OfflineResult<Unit> upsert_bundle_file(LibraryStore& store, int64_t paper_id,
                                                std::string_view rel_path, std::string_view kind,
                                                int64_t size, std::string_view sha256);
// Deleting a row that is not there succeeds.
StoreResult<Unit> delete_bundle_file(LibraryStore& store, int64_t paper_id,
                                     std::string_view rel_path);

}  // namespace mo::store
