/*
 * Reads, writes and deletes rows of the kv table, one prepared statement per call. The functions
 * taking a connection do the SQL; those taking a store borrow a connection through read or with
 * and call them, turning SQL errors into store errors. The numeric getters build on the
 * store-level read and parse its text strictly, folding errors into an empty result.
 */
#include "core/store/kv.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text.h"

namespace mo::store {

namespace {

sql::SqlResult<std::optional<std::string>> read_value(sql::Connection& c, std::string_view key, std::string_view sql) {
  MO_TRY_ASSIGN(auto st, c.prepare(sql));
  MO_TRY(st.bind(1, key));
  MO_TRY_ASSIGN(bool row, st.step());
  // No row is a successful empty result, distinct from a stored empty string and from an SQL
  // error.
  if (!row) return std::optional<std::string>();
  MO_TRY_ASSIGN(std::string v, st.get_text(0));
  return std::optional<std::string>(std::move(v));
}

}  // namespace

sql::SqlResult<std::optional<std::string>> kv_get(sql::Connection& c, std::string_view key) {
  return read_value(c, key, "SELECT value FROM kv WHERE key = ?1");
}

sql::SqlResult<std::optional<std::string>> kv_get_text(sql::Connection& c, std::string_view key) {
  // The type test sits in the WHERE clause, so a blob under the key yields no row and never
  // reaches get_text.
  return read_value(c, key, "SELECT value FROM kv WHERE key = ?1 AND typeof(value) = 'text'");
}

sql::SqlResult<Unit> kv_set(sql::Connection& c, std::string_view key, std::string_view value) {
  MO_TRY_ASSIGN(auto st, c.prepare("INSERT INTO kv(key, value) VALUES (?1, ?2) ON CONFLICT(key) "
                                   "DO UPDATE SET value = excluded.value"));
  MO_TRY(st.bind_all(key, value));
  return st.run();
}

sql::SqlResult<Unit> kv_delete(sql::Connection& c, std::string_view key) {
  // A key without a row matches nothing, which still counts as success.
  MO_TRY_ASSIGN(auto st, c.prepare("DELETE FROM kv WHERE key = ?1"));
  MO_TRY(st.bind(1, key));
  return st.run();
}

StoreResult<std::optional<std::string>> kv_get(LibraryStore& store, std::string_view key) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::optional<std::string>> {
    // Overload resolution picks the connection version here, so this is not recursion.
    MO_TRY_ASSIGN(auto v, kv_get(c, key));
    return v;
  });
}

StoreResult<Unit> kv_set(LibraryStore& store, std::string_view key, std::string_view value) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY(kv_set(c, key, value));
    return Unit{};
  });
}

StoreResult<Unit> kv_delete(LibraryStore& store, std::string_view key) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY(kv_delete(c, key));
    return Unit{};
  });
}

std::optional<uint64_t> kv_get_u64(LibraryStore& store, std::string_view key) {
  auto r = kv_get(store, key);
  // The first test catches a failed read, the second a missing key; only then is the double
  // dereference valid.
  if (!r || !*r) return std::nullopt;
  return text::parse_u64_strict(**r);
}

std::optional<int64_t> kv_get_i64(LibraryStore& store, std::string_view key) {
  auto r = kv_get(store, key);
  if (!r || !*r) return std::nullopt;
  return text::parse_i64_strict(**r);
}

std::string sync_key(std::string_view word, int64_t link_id) {
  // Word "state" with link 7 gives "sync.state.7".
  return fmt::format("sync.{}.{}", word, link_id);
}

}  // namespace mo::store
