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
// The same on a connection the caller already holds, inside its transaction.
sql::SqlResult<std::optional<std::string>> kv_get(sql::Connection& c, std::string_view key);
sql::SqlResult<Unit> kv_set(sql::Connection& c, std::string_view key, std::string_view value);
sql::SqlResult<Unit> kv_delete(sql::Connection& c, std::string_view key);
// The text under `key`, where a value of another type (written by
// something else than this program) reads as none, for a record that is
// written anew when it does not read.
sql::SqlResult<std::optional<std::string>> kv_get_text(sql::Connection& c, std::string_view key);

// Numeric settings: optional '+' (and '-' for signed values) then ASCII
// digits, in range. Anything else, a missing key or a failed read is nullopt,
// which callers treat as "absent".
std::optional<uint64_t> kv_get_u64(LibraryStore& store, std::string_view key);
std::optional<int64_t> kv_get_i64(LibraryStore& store, std::string_view key);

// Keys used by the program.
inline constexpr std::string_view kKeyStorageCap = "offline.storage_cap_bytes";
inline constexpr std::string_view kKeyDailyLast = "desktop.daily_last";
inline constexpr std::string_view kKeyPlanName = "account.plan_name";
// "sync.{word}.{link id}" for the per-link records.
std::string sync_key(std::string_view word, int64_t link_id);

}  // namespace mo::store
