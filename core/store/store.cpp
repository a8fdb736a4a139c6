#include "core/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/base/test_hook.h"
#include "core/store/deferred_work.h"
#include "core/store/fts_rank.h"
#include "core/store/fulltext.h"

#include <cerrno>
#include <limits>
#include <system_error>

namespace mo::store {

std::string StoreError::display() const {
  switch (kind) {
    case Kind::Sqlite: return fmt::format("database error: {}", text);
    case Kind::Io: return fmt::format("file error: {}", text);
    case Kind::NewerSchema:
      return fmt::format(
          "the database is from a newer version of the app (schema {}, this app knows {})", found,
          supported);
    case Kind::BadMigrations: return fmt::format("bad migration list: {}", text);
    case Kind::NotFound: return "not found";
  }
  return "database error";
}

std::string StoreError::debug() const {
  auto q = [](const std::string& s) { return fmt::format("{:?}", s); };
  switch (kind) {
    case Kind::Sqlite: return fmt::format("Sqlite({})", q(text));
    case Kind::Io: return fmt::format("Io({})", q(text));
    case Kind::NewerSchema:
      return fmt::format("NewerSchema {{ found: {}, supported: {} }}", found, supported);
    case Kind::BadMigrations: return fmt::format("BadMigrations({})", q(text));
    case Kind::NotFound: return "NotFound";
  }
  return "Sqlite";
}

namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE papers (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  authors TEXT NOT NULL DEFAULT '',
  abstract TEXT NOT NULL DEFAULT '',
  arxiv_id TEXT,
  doi TEXT,
  license TEXT,
  pdf_url TEXT,
  published_date TEXT,
  meta_json TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE bundles (
  paper_id INTEGER PRIMARY KEY,
  state TEXT NOT NULL,
  transcript_status TEXT,
  transcript_reason TEXT,
  transcript_source_url TEXT,
  transcript_total_chars INTEGER,
  transcript_sha256 TEXT,
  transcript_etag TEXT,
  transcript_next_offset INTEGER NOT NULL DEFAULT 0,
  pdf_status TEXT,
  pdf_reason TEXT,
  pdf_etag TEXT,
  saved_at INTEGER,
  checked_at INTEGER,
  error TEXT,
  steps_done TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE bundle_files (
  paper_id INTEGER NOT NULL REFERENCES bundles(paper_id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (paper_id, rel_path)
);
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT,
  keep_offline INTEGER NOT NULL DEFAULT 0,
  bibtex TEXT,
  paper_count INTEGER NOT NULL DEFAULT 0,
  saved_at INTEGER,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE project_papers (
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  paper_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (project_id, paper_id)
);
CREATE INDEX project_papers_paper ON project_papers(paper_id);
CREATE TABLE notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  body_md TEXT NOT NULL DEFAULT ''
);
CREATE INDEX notes_project ON notes(project_id, position);
CREATE TABLE jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX jobs_state ON jobs(state, id);
CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE sync_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  folder TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE sync_entries (
  link_id INTEGER NOT NULL REFERENCES sync_links(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  remote_etag TEXT,
  state TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (link_id, rel_path)
);
)sql";

constexpr std::string_view kMigration3 = R"sql(
CREATE VIRTUAL TABLE paper_fts USING fts5(
  title, authors, abstract, heading, body,
  paper_id UNINDEXED, section_index UNINDEXED, section_start UNINDEXED,
  tokenize = 'porter unicode61 remove_diacritics 2'
);
)sql";

// A map from each paper to its full-text rows, so that replacing or removing
// a paper's rows reads only them; AUTOINCREMENT hands out the rowids, so a
// rowid is never used twice (the in-memory sizes of the ranking rely on it).
// The rows a library has already are not read here: each row's paper sits
// after its text, so that would read the whole text once, inside the
// opening. They are mapped after the opening (LaterWork::RowMap), and new
// rows are numbered above them. The table itself is brought to its newest
// definition (prefix indexes) after the opening too, and until then
// searches read it as it is.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE paper_fts_rows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  paper_id INTEGER,
  section_index INTEGER
);
CREATE INDEX paper_fts_rows_paper ON paper_fts_rows(paper_id);
INSERT INTO sqlite_sequence(name, seq)
  SELECT 'paper_fts_rows', last FROM (SELECT max(id) AS last FROM paper_fts_docsize)
  WHERE last IS NOT NULL;
)sql";

// The bytes of the bundle files, per paper (with how many files and figures
// it has) and in all, kept by the database itself: the listing reads a
// paper's bytes and figure flag with one look-up, and the cap check of
// every save need not add up every other paper's files.
constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE bundle_sizes (
  paper_id INTEGER PRIMARY KEY,
  files INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  figures INTEGER NOT NULL
);
CREATE TABLE bundle_bytes (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  total INTEGER NOT NULL
);
INSERT INTO bundle_sizes(paper_id, files, bytes, figures)
  SELECT paper_id, count(*), SUM(size), SUM(kind = 'figure') FROM bundle_files GROUP BY paper_id;
INSERT INTO bundle_bytes(id, total) SELECT 1, COALESCE(SUM(size), 0) FROM bundle_files;
CREATE TRIGGER bundle_files_added AFTER INSERT ON bundle_files
BEGIN
  INSERT INTO bundle_sizes(paper_id, files, bytes, figures)
    VALUES (NEW.paper_id, 1, NEW.size, NEW.kind = 'figure')
    ON CONFLICT(paper_id) DO UPDATE SET files = files + 1, bytes = bytes + NEW.size,
                                        figures = figures + (NEW.kind = 'figure');
  UPDATE bundle_bytes SET total = total + NEW.size WHERE id = 1;
END;
CREATE TRIGGER bundle_files_removed AFTER DELETE ON bundle_files
BEGIN
  UPDATE bundle_sizes SET files = files - 1, bytes = bytes - OLD.size,
                          figures = figures - (OLD.kind = 'figure')
    WHERE paper_id = OLD.paper_id;
  DELETE FROM bundle_sizes WHERE paper_id = OLD.paper_id AND files = 0;
  UPDATE bundle_bytes SET total = total - OLD.size WHERE id = 1;
END;
CREATE TRIGGER bundle_files_changed AFTER UPDATE OF paper_id, kind, size ON bundle_files
BEGIN
  UPDATE bundle_sizes SET files = files - 1, bytes = bytes - OLD.size,
                          figures = figures - (OLD.kind = 'figure')
    WHERE paper_id = OLD.paper_id;
  DELETE FROM bundle_sizes WHERE paper_id = OLD.paper_id AND files = 0;
  INSERT INTO bundle_sizes(paper_id, files, bytes, figures)
    VALUES (NEW.paper_id, 1, NEW.size, NEW.kind = 'figure')
    ON CONFLICT(paper_id) DO UPDATE SET files = files + 1, bytes = bytes + NEW.size,
                                        figures = figures + (NEW.kind = 'figure');
  UPDATE bundle_bytes SET total = total - OLD.size + NEW.size WHERE id = 1;
END;
)sql";

// The job queue's questions by index: the paper or project a job names sits
// beside its payload (filled from the payloads already there), the duplicate
// check and the claim look only at waiting and running jobs.
constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE jobs ADD COLUMN paper_id INTEGER;
ALTER TABLE jobs ADD COLUMN project_id INTEGER;
UPDATE jobs SET
  paper_id = CASE WHEN json_valid(payload) THEN
    CASE json_type(payload)
      WHEN 'object' THEN
        CASE WHEN json_extract(payload, '$.job') IN
                    ('save_paper', 'refresh_paper', 'retry_pdf', 'check_fresh')
                  AND json_type(payload, '$.paper_id') = 'integer'
             THEN json_extract(payload, '$.paper_id') END
      WHEN 'array' THEN
        CASE WHEN json_extract(payload, '$[0]') IN
                    ('save_paper', 'refresh_paper', 'retry_pdf', 'check_fresh')
                  AND json_type(payload, '$[1]') = 'integer'
             THEN json_extract(payload, '$[1]') END
    END
  END,
  project_id = CASE WHEN json_valid(payload) THEN
    CASE json_type(payload)
      WHEN 'object' THEN
        CASE WHEN json_extract(payload, '$.job') = 'save_project'
                  AND json_type(payload, '$.project_id') = 'integer'
             THEN json_extract(payload, '$.project_id') END
      WHEN 'array' THEN
        CASE WHEN json_extract(payload, '$[0]') = 'save_project'
                  AND json_type(payload, '$[1]') = 'integer'
             THEN json_extract(payload, '$[1]') END
    END
  END;
CREATE INDEX jobs_paper ON jobs(paper_id, state);
CREATE INDEX jobs_project ON jobs(project_id, state);
CREATE INDEX jobs_active ON jobs(kind, payload) WHERE state IN ('queued','running');
CREATE INDEX jobs_next ON jobs(state, attempts, id);
)sql";

// The listing's categories, worked out from meta_json when the paper is
// written, so that listing a large library parses no JSON. NULL means not
// worked out (rows from before, or written by a statement that does not set
// it): the listing then reads meta_json itself. Any change of meta_json
// clears it, so it is never stale; the paper's writer sets it afterwards.
// Those of the papers already there are worked out after the opening
// (LaterWork::Categories).
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE papers ADD COLUMN categories TEXT;
CREATE TRIGGER papers_meta_changed AFTER UPDATE OF meta_json ON papers
  WHEN NEW.meta_json IS NOT OLD.meta_json
BEGIN
  UPDATE papers SET categories = NULL WHERE id = NEW.id;
END;
)sql";

// What the listing reads of each paper, narrow enough that listing a large
// library reads the index and never the records (abstracts, meta JSON).
// Building it reads every paper, so a library that has papers builds it
// after the opening; the listing reads the records until then.
constexpr std::string_view kMigration8 = R"sql(
CREATE INDEX papers_listing ON papers(id, title, authors, published_date, arxiv_id, categories);
)sql";

// The full-text table also indexes one-letter prefixes: a search whose last
// word is one letter so far (as at the first pause in typing a word) reads
// one list instead of merging every term with that letter. FTS5 cannot add
// a prefix index in place, so the table is built again, rowids kept. Run
// here only in a new library (whose table is empty); a library that has
// rows is brought to the same definition after the opening, the new table
// built beside the old one in steps (LaterWork::FullText).
std::string migration9_sql() {
  return "CREATE TEMP TABLE paper_fts_copy AS\n"
         "  SELECT rowid AS row_id, title, authors, abstract, heading, body, paper_id,\n"
         "         section_index, section_start\n"
         "  FROM paper_fts;\n"
         "DROP TABLE paper_fts;\n" +
         fts_table_sql("paper_fts") +
         "INSERT INTO paper_fts(rowid, title, authors, abstract, heading, body, paper_id,\n"
         "                      section_index, section_start)\n"
         "  SELECT row_id, title, authors, abstract, heading, body, paper_id, section_index,\n"
         "         section_start\n"
         "  FROM temp.paper_fts_copy ORDER BY row_id;\n"
         "DROP TABLE temp.paper_fts_copy;\n";
}

}  // namespace

std::string fts_table_sql(std::string_view name) {
  return fmt::format(
      "CREATE VIRTUAL TABLE {} USING fts5(\n"
      "  title, authors, abstract, heading, body,\n"
      "  paper_id UNINDEXED, section_index UNINDEXED, section_start UNINDEXED,\n"
      "  tokenize = 'porter unicode61 remove_diacritics 2',\n"
      "  prefix = '1 2 3'\n"
      ");\n",
      name);
}

std::span<const Migration> migrations() {
  static const std::string migration9 = migration9_sql();
  static const Migration list[] = {
      {1, "papers, bundles, projects, notes, jobs, kv", kMigration1},
      {2, "sync links and entries", kMigration2},
      {3, "full-text index over papers", kMigration3},
      {4, "full-text rows by paper", kMigration4, LaterWork::RowMap},
      {5, "bundle byte totals", kMigration5},
      {6, "job queue indexes", kMigration6},
      {7, "paper categories beside the meta JSON", kMigration7, LaterWork::Categories},
      {8, "the listing's columns of papers", kMigration8, LaterWork::Whole},
      {9, "full-text one-letter prefixes", migration9, LaterWork::FullText},
  };
  return list;
}

uint32_t supported_schema_version() { return static_cast<uint32_t>(migrations().size()); }

StoreResult<Unit> check_migration_list(std::span<const Migration> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].version != i + 1)
      return fail(StoreError::bad_migrations(fmt::format("expected migration {} but found {} ({})",
                                                         i + 1, list[i].version,
                                                         list[i].description)));
  }
  return Unit{};
}

sql::SqlResult<bool> schema_has(sql::Connection& conn, std::string_view name) {
  MO_TRY_ASSIGN(auto st, conn.prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1"));
  MO_TRY(st.bind(1, name));
  MO_TRY(st.step());
  MO_TRY_ASSIGN(int64_t n, st.get_i64(0));
  return n > 0;
}

sql::SqlResult<Unit> apply_migration(sql::Connection& conn, const Migration& m) {
  MO_TRY(conn.exec(std::string(m.sql)));
  return conn.exec(fmt::format("PRAGMA user_version = {}", m.version));
}

StoreResult<Unit> run_migrations(sql::Connection& conn, std::span<const Migration> list) {
  MO_TRY_ASSIGN(int64_t raw, conn.pragma_i64("user_version"));
  if (raw < 0 || raw > std::numeric_limits<uint32_t>::max())
    return fail(StoreError::sqlite(fmt::format("user_version {} is out of range", raw)));
  auto current = static_cast<uint32_t>(raw);
  auto supported = static_cast<uint32_t>(list.size());
  if (current > supported) return fail(StoreError::newer_schema(current, supported));
  const bool existing = current > 0;
  for (const Migration& m : list) {
    if (m.version <= current) continue;
    if (existing && runs_after_opening(m)) break;
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
    MO_TRY(apply_migration(conn, m));
    // What it leaves for after the opening goes on the list in the same
    // commit, so that no kill can lose it.
    if (existing) MO_TRY(note_later_work(conn, m));
    MO_TRY(tx.commit());
  }
  // A library at the newest version is opened without a look at the work
  // (which would read the schema on the writing connection, a few
  // milliseconds before the first search): leftovers of an interrupted or
  // damaged work there are for the background work's first look.
  if (existing && current < supported) MO_TRY(plan_deferred_work(conn, list));
  return Unit{};
}

namespace {

// Reading connections kept open between reads; more may be open at once.
constexpr size_t kIdleReaders = 4;
// How much of the file a reading connection maps into memory.
constexpr int64_t kReaderMapBytes = int64_t{1} << 30;

bool journal_is_wal(sql::Connection& c) {
  auto st = c.prepare("PRAGMA journal_mode");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto mode = st->get_text(0);
  return mode && *mode == "wal";
}

}  // namespace

LibraryStore::LibraryStore(sql::Connection conn)
    : conn_(std::move(conn)),
      fts_lengths_(std::make_unique<FtsDocLengths>()),
      fts_counts_(std::make_unique<FtsPhraseCounts>()) {
  if (journal_is_wal(conn_)) {
    read_path_ = conn_.filename();
    // Replaces SQLite's automatic checkpoint on this connection.
    sqlite3_wal_hook(conn_.raw(), &LibraryStore::on_commit, this);
  }
  // Without it a search on this connection fails with SQLite's own error.
  static_cast<void>(register_fts_functions(conn_));
}

LibraryStore::~LibraryStore() = default;

LibraryStore::ReadLease::~ReadLease() {
  if (store && connection) store->give_back(std::move(connection));
}

LibraryStore::ReadLease LibraryStore::lease_reader() {
  if (read_path_.empty()) return {};
  {
    std::lock_guard g(readers_mu_);
    if (readers_failed_) return {};
    if (!idle_readers_.empty()) {
      auto c = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return ReadLease(this, std::move(c));
    }
  }
  auto opened = sql::Connection::open_read_only(read_path_);
  StoreResult<Unit> ready = opened ? register_fts_functions(*opened)
                                   : StoreResult<Unit>(fail(StoreError(opened.error())));
  // Reading through a memory map spares a copy of every page read; the
  // listing and the search read many. Without it reads still work.
  if (ready) static_cast<void>(opened->exec(fmt::format("PRAGMA mmap_size = {}", kReaderMapBytes)));
  if (!ready) {
    // Reads go through the writing connection from now on: slower, not wrong.
    logf("the database cannot be opened for reading beside the writer: {}",
         ready.error().display());
    std::lock_guard g(readers_mu_);
    readers_failed_ = true;
    return {};
  }
  return ReadLease(this, std::make_unique<sql::Connection>(std::move(*opened)));
}

void LibraryStore::give_back(std::unique_ptr<sql::Connection> c) {
  // A connection handed back inside a transaction (a read that failed half
  // way) is closed rather than kept.
  if (!sqlite3_get_autocommit(c->raw())) return;
  std::lock_guard g(readers_mu_);
  if (idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(c));
}

int LibraryStore::on_commit(void* self, sqlite3*, const char*, int pages) {
  static_cast<LibraryStore*>(self)->journal_pages_.store(pages, std::memory_order_relaxed);
  return SQLITE_OK;
}

void LibraryStore::checkpoint_if_due() {
  if (journal_pages_.load(std::memory_order_relaxed) < kCheckpointPages) return;
  // One running already may have started before this write's commit: the
  // count stays, for the next write to try again.
  std::unique_lock g(checkpoint_mu_, std::try_to_lock);
  if (!g.owns_lock()) return;
  journal_pages_.store(0, std::memory_order_relaxed);
  auto done = checkpoint_locked();
  if (!done)
    logf("the journal could not be written back into the library: {}", done.error().display());
}

StoreResult<Unit> LibraryStore::checkpoint() {
  if (read_path_.empty()) return Unit{};
  std::lock_guard g(checkpoint_mu_);
  return checkpoint_locked();
}

StoreResult<Unit> LibraryStore::checkpoint_locked() {
  test_hook(kHookCheckpoint);
  if (!checkpointer_) {
    MO_TRY_ASSIGN(sql::Connection c, sql::Connection::open(read_path_));
    // A checkpoint another connection runs at the moment is no reason to wait.
    MO_TRY(c.busy_timeout(0));
    MO_TRY(c.exec("PRAGMA synchronous = NORMAL"));
    checkpointer_ = std::make_unique<sql::Connection>(std::move(c));
  }
  MO_TRY(checkpointer_->exec("PRAGMA wal_checkpoint(PASSIVE)"));
  return Unit{};
}

StorePtr store_from_connection(sql::Connection conn) {
  return std::make_shared<LibraryStore>(std::move(conn));
}

StoreResult<sql::Connection> open_database(const std::filesystem::path& path) {
  MO_TRY(check_migration_list(migrations()));
  MO_TRY_ASSIGN(sql::Connection conn, sql::Connection::open(path.string()));
  MO_TRY(conn.busy_timeout(5000));
  // A file from a newer program is refused before anything writes to it:
  // switching the journal to WAL below rewrites the file header.
  int64_t version = 0;
  {
    MO_TRY_ASSIGN(version, conn.pragma_i64("user_version"));
    if (version > static_cast<int64_t>(supported_schema_version()) &&
        version <= std::numeric_limits<uint32_t>::max())
      return fail(StoreError::newer_schema(static_cast<uint32_t>(version),
                                           supported_schema_version()));
  }
  {
    // WAL is asked for, but a file that cannot switch keeps its mode.
    MO_TRY_ASSIGN(sql::Statement st, conn.prepare("PRAGMA journal_mode = WAL"));
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(StoreError::sqlite("PRAGMA journal_mode returned no row"));
  }
  MO_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  MO_TRY(conn.exec("PRAGMA synchronous = NORMAL"));
  MO_TRY(run_migrations(conn, migrations()));
  if (version != 0 && version < static_cast<int64_t>(supported_schema_version())) {
    // An upgrade may have rebuilt the full-text index through the journal;
    // a journal that size would otherwise stay on disk.
    static_cast<void>(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  return conn;
}

namespace {

// Takes the group's and others' bits off `path` (followed if a link); a
// failure is logged, and whatever opens the path next reports its own.
void narrow_to_owner(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0)
    logf("{} could not be made private: {}", path.string(), errno_text(errno));
}

// The library is the user's alone: the data folder is made 0700 (its
// parents as the umask has it) and one an earlier version left open to
// others is narrowed.
StoreResult<Unit> make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(StoreError::io(ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(StoreError::io(errno_text(errno)));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(StoreError::io(errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(StoreError::io(errno_text(ENOTDIR)));
  narrow_to_owner(dir);
  return Unit{};
}

// The database file is made 0600 before SQLite opens it, so the journal
// files it makes beside it take that mode too; files an earlier version
// left readable by others are narrowed. Anything but a regular file at its
// name (a pipe would hold the opening forever, a device or a folder is no
// database) is refused; a link is looked through, as SQLite will.
StoreResult<Unit> make_database_private(const std::filesystem::path& db) {
  auto not_regular = [&] {
    return fail(StoreError::io(fmt::format("{} is not a regular file", db.string())));
  };
  constexpr int kFlags = O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  Fd fd(::open(db.c_str(), kFlags | O_NOFOLLOW, 0600));
  if (!fd && errno == ELOOP) fd = Fd(::open(db.c_str(), kFlags, 0600));  // a link of the user's
  struct stat st{};
  // A folder fails the open; any other failure to open is SQLite's to report.
  if (fd ? ::fstat(fd.get(), &st) == 0 : ::stat(db.c_str(), &st) == 0)
    if (!S_ISREG(st.st_mode)) return not_regular();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = db;
    p += suffix;
    narrow_to_owner(p);
  }
  return Unit{};
}

}  // namespace

StoreResult<StorePtr> open_store(const std::filesystem::path& data_dir) {
  MO_TRY(make_private_folder(data_dir));
  const std::filesystem::path db = data_dir / kDatabaseFileName;
  MO_TRY(make_database_private(db));
  MO_TRY_ASSIGN(sql::Connection conn, open_database(db));
  return store_from_connection(std::move(conn));
}

}  // namespace mo::store
