// The local database: schema and migrations, connection set-up, the shared
// store handle and the store's error value.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// What a migration leaves for after the opening in a library that has a
// version already (a new library runs every migration whole, at the
// opening): the work that grows with the library, done in bounded steps by
// deferred_work_step (deferred_work.h) once the program has opened.
enum class LaterWork : uint8_t {
  None,        // nothing: the migration runs whole at the opening
  Whole,       // the migration runs whole after the opening, as one step
  FullText,    // the migration rebuilds the full-text table: after the
               // opening the new table is built beside the old one, in steps
  RowMap,      // the migration runs at the opening; the full-text rows
               // already there are mapped to their papers after it
  Categories,  // the migration runs at the opening; the listed categories
               // of the papers already there are worked out after it
};

struct Migration {
  uint32_t version;
  std::string_view description;
  std::string_view sql;
  LaterWork later = LaterWork::None;
};

// Whether, in a library that has a version already, the migration itself
// runs after the opening (and with it every later one, versions only going
// up).
constexpr bool runs_after_opening(const Migration& m) {
  return m.later == LaterWork::Whole || m.later == LaterWork::FullText;
}

// The built-in migrations, in order.
std::span<const Migration> migrations();
// The newest schema version this program knows.
uint32_t supported_schema_version();

// Entry i (from 1) must have version i.
StoreResult<Unit> check_migration_list(std::span<const Migration> list);
// Brings the database to the newest version, one transaction per migration.
// In a library that has a version already, it stops before the first
// migration that runs after the opening, and lists the work left (those
// migrations, and the rest of the work of the ones it ran) in the record
// of deferred_work.h, for deferred_work_step after the program has opened.
StoreResult<Unit> run_migrations(sql::Connection& conn, std::span<const Migration> list);
// Whether the schema has a table, index or trigger of that name.
sql::SqlResult<bool> schema_has(sql::Connection& conn, std::string_view name);
// The migration's SQL and its version, in the caller's transaction.
sql::SqlResult<Unit> apply_migration(sql::Connection& conn, const Migration& m);

// The newest definition of the full-text table, under the name given (the
// rebuild after an upgrade builds it beside the old one first).
std::string fts_table_sql(std::string_view name);

class FtsDocLengths;
class FtsPhraseCounts;

// Test-hook point (core/base/test_hook.h): every checkpoint of
// LibraryStore, before it starts.
inline constexpr std::string_view kHookCheckpoint = "store.checkpoint";

// The database behind one writing connection and a few reading ones.
//
// The writing connection sits behind one lock: every store operation that
// writes takes it for exactly its statements and never calls another store
// operation while holding it. Operations that only read run on read-only
// connections of their own (the journal is WAL), so a long search or listing
// never holds up a save or a job claim, and a running write never holds up a
// read; each reading operation sees the last committed state. A database
// without a file, or one whose journal could not be switched to WAL, is read
// through the writing connection instead.
class LibraryStore {
 public:
  explicit LibraryStore(sql::Connection conn);
  ~LibraryStore();
  LibraryStore(const LibraryStore&) = delete;
  LibraryStore& operator=(const LibraryStore&) = delete;

  // Runs `fn(connection)` on the writing connection under the lock and
  // returns what it returns. A commit that left the journal long writes it
  // back after the lock is released (see checkpoint_if_due).
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<sql::Connection&>())) {
    CheckpointAfter after(*this);
    std::unique_lock g(mu_, std::defer_lock);
    {
      Counted waiting(writers_waiting_);
      g.lock();
    }
    return fn(conn_);
  }

  // Operations waiting for the writing connection's lock now: a long
  // background step that holds it gives way to them (deferred_work.h).
  int writers_waiting() const { return writers_waiting_.load(std::memory_order_relaxed); }

  // Runs `fn(connection)` on a read-only connection that no other thread
  // uses meanwhile. Statements that must agree with each other go inside one
  // transaction (sql::Transaction works on a reading connection too).
  template <class F>
  auto read(F&& fn) -> decltype(fn(std::declval<sql::Connection&>())) {
    Counted counted(reads_running_);
    ReadLease lease = lease_reader();
    if (!lease.connection) return with(std::forward<F>(fn));
    return fn(*lease.connection);
  }

  // Reads running now (searches, listings): background work that grows
  // with the library waits for them between its steps.
  int reads_running() const { return reads_running_.load(std::memory_order_relaxed); }

  // Copies the journal's committed pages back into the file (a passive
  // checkpoint) on a connection of its own: it holds neither the writing
  // connection's lock nor SQLite's write lock and waits for no reader, so
  // saves and searches go on meanwhile; pages a reader still needs stay in
  // the journal for the next one. Nothing to do without a journal file.
  StoreResult<Unit> checkpoint();

  // The journal's length, in pages, past which the write that left it so
  // long writes it back (SQLite's own measure for its automatic checkpoint).
  static constexpr int kCheckpointPages = 1000;

  // The sizes of the full-text rows, shared by every connection's searches.
  FtsDocLengths& fts_lengths() { return *fts_lengths_; }
  // The searches' counts of the rows holding each phrase (fts_rank.h).
  FtsPhraseCounts& fts_counts() { return *fts_counts_; }

 private:
  // One more in `count` while the scope lives.
  struct Counted {
    std::atomic<int>& n;
    explicit Counted(std::atomic<int>& count) : n(count) { n.fetch_add(1); }
    ~Counted() { n.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  };
  struct ReadLease {
    LibraryStore* store = nullptr;
    std::unique_ptr<sql::Connection> connection;
    ReadLease() = default;
    ReadLease(LibraryStore* s, std::unique_ptr<sql::Connection> c)
        : store(s), connection(std::move(c)) {}
    ReadLease(ReadLease&&) = default;
    ReadLease& operator=(ReadLease&&) = delete;
    ~ReadLease();
  };
  // Runs checkpoint_if_due when `with` has released the lock.
  struct CheckpointAfter {
    LibraryStore& store;
    explicit CheckpointAfter(LibraryStore& s) : store(s) {}
    ~CheckpointAfter() { store.checkpoint_if_due(); }
    CheckpointAfter(const CheckpointAfter&) = delete;
    CheckpointAfter& operator=(const CheckpointAfter&) = delete;
  };
  // The writing connection's commits note the journal's length here, in
  // place of SQLite's automatic checkpoint: that one runs inside the commit,
  // so every save, removal and step waiting for the lock would wait while
  // it copies the journal into the file and syncs it (seconds on a busy
  // disk).
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  // A passive checkpoint when the last commit left the journal at
  // kCheckpointPages or more; none when one is running already (the next
  // write tries again).
  void checkpoint_if_due();
  StoreResult<Unit> checkpoint_locked();  // under checkpoint_mu_

  ReadLease lease_reader();
  void give_back(std::unique_ptr<sql::Connection> c);

  std::mutex mu_;
  std::atomic<int> reads_running_{0};
  std::atomic<int> writers_waiting_{0};
  std::atomic<int> journal_pages_{0};  // the last commit's, until a checkpoint is tried
  sql::Connection conn_;
  std::string read_path_;  // empty: no reading connections
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<sql::Connection>> idle_readers_;
  bool readers_failed_ = false;  // under readers_mu_
  std::mutex checkpoint_mu_;
  std::unique_ptr<sql::Connection> checkpointer_;  // under checkpoint_mu_
  std::unique_ptr<FtsDocLengths> fts_lengths_;
  std::unique_ptr<FtsPhraseCounts> fts_counts_;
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
