/*
 * Wraps SQLite's C handles in move-only owners and turns its return codes into results holding an
 * SqlError. A Connection prepares a Statement, which is bound, stepped, read by column while a row
 * is ready, and reset before it is bound again. Statement keeps the connection's handle only to
 * fetch error text. Transaction and InterruptWhen act on a Connection they do not own, so it has
 * to outlive them.
 */
#include "core/base/sqlite.h"

#include <fmt/format.h>

#include <utility>

namespace mo::sql {

SqlError error_from(sqlite3* db, int rc) {
  SqlError e;
  e.code = rc;
  // An open that ran out of memory leaves no handle to ask, so `db` may be null.
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the most recent failure on the connection; use
  // the generic text of the code when it says nothing useful.
  if (msg && *msg && std::string_view(msg) != "not an error")
    e.message = msg;
  else
    e.message = sqlite3_errstr(rc);
  return e;
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

// Fits calls that report success as SQLITE_OK; step() has two other good codes and sorts them
// itself.
SqlResult<Unit> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return Unit{};
  return fail(error_from(db_, rc));
}

SqlResult<Unit> Statement::bind(int index, int64_t v) {
  return check(sqlite3_bind_int64(stmt_, index, v));
}

SqlResult<Unit> Statement::bind(int index, double v) {
  return check(sqlite3_bind_double(stmt_, index, v));
}

SqlResult<Unit> Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so `v` may go away before the
  // statement steps. The explicit length means `v` needs no terminating NUL.
  return check(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult<Unit> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_from(db_, rc));
}

SqlResult<Unit> Statement::run() {
  for (;;) {
    MO_TRY_ASSIGN(bool row, step());
    if (!row) return Unit{};
  }
}

// Bound values survive a reset. If the last step failed, SQLite returns that error here again.
SqlResult<Unit> Statement::reset() { return check(sqlite3_reset(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

SqlError Statement::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return SqlError{SQLITE_MISMATCH,
                  fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                              type_name(sqlite3_column_type(stmt_, col)), col, name ? name : "",
                              wanted)};
}

SqlResult<int64_t> Statement::get_i64(int col) const {
  // The stored type is checked first because SQLite would convert silently: the text "12abc" would
  // read as 12.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail(type_error(col, "Integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<double> Statement::get_f64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  // Integers pass too, since widening is expected here: a stored 3 reads as 3.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(type_error(col, "Real"));
  return sqlite3_column_double(stmt_, col);
}

SqlResult<std::string> Statement::get_text(int col) const {
  MO_TRY_ASSIGN(std::string_view v, get_text_view(col));
  return std::string(v);
}

SqlResult<std::string_view> Statement::get_text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail(type_error(col, "Text"));
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // The length is asked for after the text, because sqlite3_column_text may convert the value to
  // UTF-8 and so change its byte count.
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

SqlResult<std::optional<int64_t>> Statement::get_opt_i64(int col) const {
  if (column_is_null(col)) return std::optional<int64_t>();
  MO_TRY_ASSIGN(int64_t v, get_i64(col));
  return std::optional<int64_t>(v);
}

SqlResult<std::optional<std::string>> Statement::get_opt_text(int col) const {
  if (column_is_null(col)) return std::optional<std::string>();
  MO_TRY_ASSIGN(std::string v, get_text(col));
  return std::optional<std::string>(std::move(v));
}

// ---------------------------------------------------------------- Connection

Connection::~Connection() {
  // With close_v2, SQLite puts off the real close until the last statement is finalized, so a
  // Statement may be destroyed after its Connection.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

namespace {

SqlResult<Connection> open_with(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the error text, so it is read first
    // and closed afterwards.
    SqlError e = error_from(db, rc);
    if (rc == SQLITE_CANTOPEN) e.message += ": " + path;
    if (db) sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  // From here on codes carry detail in their upper bits: a unique violation is 2067, and 2067 &
  // 0xFF gives the plain SQLITE_CONSTRAINT, 19.
  sqlite3_extended_result_codes(db, 1);
  // A statement that meets another connection's lock retries for up to 5 seconds before it fails
  // with SQLITE_BUSY; busy_timeout() replaces this limit.
  sqlite3_busy_timeout(db, 5000);
  return Connection::adopt(db);
}

}  // namespace

SqlResult<Connection> Connection::open(const std::string& path) {
  return open_with(path,
                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

SqlResult<Connection> Connection::open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets `sql` be a view without a NUL. Only its first statement is compiled;
  // exec() is the way to run several.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(error_from(db_, rc));
  }
  return Statement(stmt, db_);
}

SqlResult<Unit> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text belongs to SQLite, so it is copied into `e` before being freed; freeing null does
    // nothing.
    SqlError e{rc, err ? err : sqlite3_errstr(rc)};
    sqlite3_free(err);
    return fail(std::move(e));
  }
  return Unit{};
}

SqlResult<Unit> Connection::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(error_from(db_, rc));
  return Unit{};
}

SqlResult<int64_t> Connection::pragma_i64(std::string_view name) {
  MO_TRY_ASSIGN(Statement st, prepare(fmt::format("PRAGMA {}", name)));
  MO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail(SqlError{SQLITE_ERROR, fmt::format("pragma {} returned no row", name)});
  return st.get_i64(0);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::filename() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

// ---------------------------------------------------------------- Transaction

SqlResult<Transaction> Transaction::begin(Connection& c) {
  // DEFERRED takes no lock yet; the first read or write does, so a busy database shows up at that
  // statement and not here.
  MO_TRY(c.exec("BEGIN DEFERRED"));
  return Transaction(&c);
}

Transaction::~Transaction() {
  // The result is dropped: a destructor cannot return it, and SQLite may already have rolled back
  // by itself after an error.
  if (conn_) static_cast<void>(conn_->exec("ROLLBACK"));
}

SqlResult<Unit> Transaction::commit() {
  // Clearing `conn_` first keeps the destructor from rolling back afterwards, and makes a second
  // commit() succeed without doing anything.
  Connection* c = std::exchange(conn_, nullptr);
  if (!c) return Unit{};
  auto r = c->exec("COMMIT");
  // A COMMIT that fails as busy leaves the transaction open, which would make the next BEGIN fail.
  // The caller still gets the COMMIT's error, stored in `r` before this runs.
  if (!r) static_cast<void>(c->exec("ROLLBACK"));
  return r;
}

InterruptWhen::InterruptWhen(Connection& c, int ops, std::function<bool()> stop)
    : stop_(std::move(stop)) {
  // `db_` stays null here, so the destructor will not remove a handler it never installed.
  if (!stop_) return;
  db_ = c.raw();
  // SQLite keeps the address of this object, which is why it can be neither copied nor moved.
  sqlite3_progress_handler(db_, ops, &InterruptWhen::asked, this);
}

InterruptWhen::~InterruptWhen() {
  if (db_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

// Runs inside sqlite3_step, on the thread that steps, so `stop` should be quick and must not use
// the connection.
int InterruptWhen::asked(void* self) { return static_cast<InterruptWhen*>(self)->stop_() ? 1 : 0; }

}  // namespace mo::sql
