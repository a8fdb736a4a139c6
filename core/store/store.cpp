#include "core/store/store.h"

#include <fmt/format.h>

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

constexpr Migration kMigrations[] = {
    {1, "papers, bundles, projects, notes, jobs, kv", kMigration1},
    {2, "sync links and entries", kMigration2},
    {3, "full-text index over papers", kMigration3},
};

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

uint32_t supported_schema_version() { return static_cast<uint32_t>(std::size(kMigrations)); }

StoreResult<Unit> check_migration_list(std::span<const Migration> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].version != i + 1)
      return fail(StoreError::bad_migrations(fmt::format("expected migration {} but found {} ({})",
                                                         i + 1, list[i].version,
                                                         list[i].description)));
  }
  return Unit{};
}

StoreResult<Unit> run_migrations(sql::Connection& conn, std::span<const Migration> list) {
  MO_TRY_ASSIGN(int64_t raw, conn.pragma_i64("user_version"));
  if (raw < 0 || raw > std::numeric_limits<uint32_t>::max())
    return fail(StoreError::sqlite(fmt::format("user_version {} is out of range", raw)));
  auto current = static_cast<uint32_t>(raw);
  auto supported = static_cast<uint32_t>(list.size());
  if (current > supported) return fail(StoreError::newer_schema(current, supported));
  for (const Migration& m : list) {
    if (m.version <= current) continue;
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(conn));
    MO_TRY(conn.exec(std::string(m.sql)));
    MO_TRY(conn.exec(fmt::format("PRAGMA user_version = {}", m.version)));
    MO_TRY(tx.commit());
  }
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
  {
    MO_TRY_ASSIGN(int64_t version, conn.pragma_i64("user_version"));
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
  return conn;
}

StoreResult<StorePtr> open_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(StoreError::io(ec.message()));
  MO_TRY_ASSIGN(sql::Connection conn, open_database(data_dir / kDatabaseFileName));
  return store_from_connection(std::move(conn));
}

}  // namespace mo::store
