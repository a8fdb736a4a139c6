// The settings table: small named values and per-link records, all text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/store.h"

namespace mo::store {

StoreResult<std::optional<std::string>> kv_get(LibraryStore& store, std::string_view key);
StoreResult<Unit> kv_set(LibraryStore& store, std::string_view key, std::string_view value);
StoreResult<Unit> kv_delete(LibraryStore& store, std::string_view key);

// Numeric settings: optional '+' (and '-' for signed values) then ASCII
// digits, in range. Anything else, a missing key or a failed read is nullopt,
// which callers treat as "absent".
std::optional<uint64_t> kv_get_u64(LibraryStore& store, std::string_view key);
std::optional<int64_t> kv_get_i64(LibraryStore& store, std::string_view key);

// Work an upgrade leaves for the background, over ids (after, last] taken
// from the low end: kept as "<after> <last>" under its key, which goes when
// the work is done. Read and written in the caller's transaction.
struct IdRange {
  int64_t after = 0;
  int64_t last = 0;
};
sql::SqlResult<std::optional<IdRange>> kv_id_range(sql::Connection& c, std::string_view key);
// The work is done up to `done_through`: the range now starts after it, or
// goes once it reaches `last`.
sql::SqlResult<Unit> kv_id_range_advance(sql::Connection& c, std::string_view key,
                                         const IdRange& range, int64_t done_through);

// Keys used by the program.
inline constexpr std::string_view kKeyStorageCap = "offline.storage_cap_bytes";
inline constexpr std::string_view kKeyDailyLast = "desktop.daily_last";
inline constexpr std::string_view kKeyPlanName = "account.plan_name";
// "sync.{word}.{link id}" for the per-link records.
std::string sync_key(std::string_view word, int64_t link_id);

}  // namespace mo::store
