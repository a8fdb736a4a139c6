// A small RAII layer over SQLite: connection, prepared statement with
// positional binds, typed column reads, transaction guard. No exceptions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace mo::sql {

// An error of the SQLite layer; `message` is SQLite's own text where it gave one.
struct SqlError {
  int code = SQLITE_ERROR;
  std::string message;
};

template <class T>
using SqlResult = Result<T, SqlError>;

class Connection;

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds are 1-based, in the ?1, ?2 … order of the statement text.
  SqlResult<Unit> bind(int index, int64_t v);
  SqlResult<Unit> bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  SqlResult<Unit> bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  SqlResult<Unit> bind(int index, double v);
  SqlResult<Unit> bind(int index, std::string_view v);
  SqlResult<Unit> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  SqlResult<Unit> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  SqlResult<Unit> bind_null(int index);
  template <class T>
  SqlResult<Unit> bind(int index, const std::optional<T>& v) {
    if (!v) return bind_null(index);
    return bind(index, *v);
  }

  // Binds every argument in order, starting at ?1.
  template <class... Args>
  SqlResult<Unit> bind_all(const Args&... args) {
    int i = 0;
    SqlResult<Unit> r = Unit{};
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // Advances: true when a row is ready, false when done.
  SqlResult<bool> step();
  // Runs to completion, ignoring rows.
  SqlResult<Unit> run();
  SqlResult<Unit> reset();

  int column_count() const;
  bool column_is_null(int col) const;
  // Required columns fail on NULL or on a value of another type.
  SqlResult<int64_t> get_i64(int col) const;
  SqlResult<std::string> get_text(int col) const;
  // The text without a copy; valid until the statement steps or resets.
  SqlResult<std::string_view> get_text_view(int col) const;
  SqlResult<double> get_f64(int col) const;
  // Optional columns map NULL to nullopt and fail on another type.
  SqlResult<std::optional<int64_t>> get_opt_i64(int col) const;
  SqlResult<std::optional<std::string>> get_opt_text(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  SqlError type_error(int col, const char* wanted) const;
  SqlResult<Unit> check(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens read-write, creating the file, with extended result codes and URI
  // names allowed, in multi-thread mode (the caller serializes access).
  static SqlResult<Connection> open(const std::string& path);
  // Opens an existing file for reading only (same flags otherwise).
  static SqlResult<Connection> open_read_only(const std::string& path);

  SqlResult<Statement> prepare(std::string_view sql);
  // Runs one or more statements with no parameters.
  SqlResult<Unit> exec(const std::string& sql);
  SqlResult<Unit> busy_timeout(int ms);
  // A pragma read of one integer value.
  SqlResult<int64_t> pragma_i64(std::string_view name);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // The main database's file name; empty for an in-memory or temporary one.
  std::string filename() const;

  sqlite3* raw() const { return db_; }
  // Takes ownership of an open handle.
  static Connection adopt(sqlite3* db) { return Connection(db); }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// BEGIN DEFERRED … COMMIT; rolls back when destroyed without commit().
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<Unit> commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_ = nullptr;
};

// While it lives, asks `stop` every `ops` operations of SQLite's virtual
// machine on the connection (statements run inside others, such as FTS5's
// reads and writes of its pages, count too); a true answer ends the
// running statement with SQLITE_INTERRUPT. An empty `stop` installs
// nothing. One at a time on a connection.
class InterruptWhen {
 public:
  InterruptWhen(Connection& c, int ops, std::function<bool()> stop);
  ~InterruptWhen();
  InterruptWhen(const InterruptWhen&) = delete;
  InterruptWhen& operator=(const InterruptWhen&) = delete;

 private:
  static int asked(void* self);
  sqlite3* db_ = nullptr;
  std::function<bool()> stop_;
};

SqlError error_from(sqlite3* db, int rc);

}  // namespace mo::sql
