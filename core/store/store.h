// The local database: schema and migrations, connection set-up, the shared
// store handle and the store's error value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/sqlite.h"

namespace mo::store {

struct StoreError {
  enum class Kind { Sqlite, Io, NewerSchema, BadMigrations, NotFound };
  Kind kind = Kind::Sqlite;
  std::string text;        // Sqlite, Io, BadMigrations
  uint32_t found = 0;      // NewerSchema
  uint32_t supported = 0;  // NewerSchema

  static StoreError sqlite(std::string t) { return {Kind::Sqlite, std::move(t)}; }
  static StoreError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static StoreError newer_schema(uint32_t f, uint32_t s) { return {Kind::NewerSchema, {}, f, s}; }
  static StoreError bad_migrations(std::string t) { return {Kind::BadMigrations, std::move(t)}; }
  static StoreError not_found() { return {Kind::NotFound, {}}; }

  // Every error of the SQLite layer is a database error with its message.
  StoreError() = default;
  StoreError(const sql::SqlError& e) : kind(Kind::Sqlite), text(e.message) {}  // NOLINT

  std::string display() const;
  std::string debug() const;
  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind k, std::string t, uint32_t f = 0, uint32_t s = 0)
      : kind(k), text(std::move(t)), found(f), supported(s) {}
};

template <class T>
using StoreResult = Result<T, StoreError>;

struct Migration {
  uint32_t version;
  std::string_view description;
  std::string_view sql;
};

// The built-in migrations, in order.
std::span<const Migration> migrations();
// The newest schema version this program knows.
uint32_t supported_schema_version();

// Entry i (from 1) must have version i.
StoreResult<Unit> check_migration_list(std::span<const Migration> list);
// Brings the database to the newest version, one transaction per migration.
StoreResult<Unit> run_migrations(sql::Connection& conn, std::span<const Migration> list);

// The one connection of the process behind one lock. Every store operation
// takes the lock for exactly its statements and never calls another store
// operation while holding it.
class LibraryStore {
 public:
  explicit LibraryStore(sql::Connection conn) : conn_(std::move(conn)) {}

  // Runs `fn(connection)` under the lock and returns what it returns.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<sql::Connection&>())) {
    std::lock_guard g(mu_);
    return fn(conn_);
  }

 private:
  std::mutex mu_;
  sql::Connection conn_;
};

using StorePtr = std::shared_ptr<LibraryStore>;

StorePtr store_from_connection(sql::Connection conn);

// Opens (creating when missing) the database file and prepares it for use:
// busy time-out 5 s, WAL journal, foreign keys on, synchronous NORMAL, then
// the migration list is checked and run.
StoreResult<sql::Connection> open_database(const std::filesystem::path& path);

// Creates the data folder and opens "morsella.db" in it.
StoreResult<StorePtr> open_store(const std::filesystem::path& data_dir);

inline constexpr std::string_view kDatabaseFileName = "morsella.db";

}  // namespace mo::store
