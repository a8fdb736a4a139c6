/*
 * Stores and loads papers, projects, their paper lists and notes through SQL constants bound by
 * position. Writes go through the store's with and reads through its read; run_on, run_one and
 * list_ids carry the shared prepare, bind and step sequence. Writes that need several statements
 * wrap them in a transaction, so an early error return leaves the earlier rows in place. Deleting
 * a paper depends on order: its bundle row must go before the check that decides whether the
 * papers row may go too.
 */
#include "core/store/papers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/store/fulltext.h"
#include "core/store/kv.h"

namespace mo::store {

namespace {

// The conflict branch updates the row in place. INSERT OR REPLACE would delete the old project
// first, and with foreign keys on the cascades would take its paper list and notes along. COALESCE
// picks the first non-null value: a stored saved_at of 100 stays 100 when the new one is null and
// becomes 200 when the new one is 200. The description has no such fallback, so a null clears it.
constexpr std::string_view kUpsertProject =
    "INSERT INTO projects(id, name, description, keep_offline, bibtex, paper_count, saved_at, "
    "updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "             ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = "
    "excluded.description,\n"
    "               bibtex = COALESCE(excluded.bibtex, projects.bibtex), paper_count = "
    "excluded.paper_count,\n"
    "               saved_at = COALESCE(excluded.saved_at, projects.saved_at), updated_at = "
    "excluded.updated_at";

constexpr std::string_view kSetKeepOffline = "UPDATE projects SET keep_offline = ?2 WHERE id = ?1";

constexpr std::string_view kDeleteProjectPapers = "DELETE FROM project_papers WHERE project_id = ?1";
// OR IGNORE covers the (project_id, paper_id) primary key, so a repeated paper is skipped. It does
// not cover foreign keys: with them enforced, a project without a row makes the insert fail.
constexpr std::string_view kInsertProjectPaper =
    "INSERT OR IGNORE INTO project_papers(project_id, paper_id, position) VALUES (?1, ?2, ?3)";

constexpr std::string_view kDeleteNotes = "DELETE FROM notes WHERE project_id = ?1";
constexpr std::string_view kInsertNote =
    "INSERT INTO notes(project_id, position, title, body_md) VALUES (?1, ?2, ?3, ?4)";

// The categories column is left out on purpose of both branches: a new row starts with NULL there,
// and on an update the papers_meta_changed trigger clears it if meta_json differs.
constexpr std::string_view kUpsertPaper =
    "INSERT INTO papers(id, title, authors, abstract, arxiv_id, doi, license, pdf_url, "
    "published_date, meta_json, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "             ON CONFLICT(id) DO UPDATE SET title = excluded.title, authors = "
    "excluded.authors,\n"
    "               abstract = excluded.abstract, arxiv_id = excluded.arxiv_id, doi = "
    "excluded.doi,\n"
    "               license = excluded.license, pdf_url = excluded.pdf_url, published_date = "
    "excluded.published_date,\n"
    "               meta_json = excluded.meta_json, updated_at = excluded.updated_at";

// This touches no meta_json, so it does not fire the trigger that clears categories.
constexpr std::string_view kSetPaperCategories = "UPDATE papers SET categories = ?2 WHERE id = ?1";

constexpr std::string_view kGetPaper =
    "SELECT id, title, authors, abstract, arxiv_id, doi, license, pdf_url, published_date, "
    "meta_json, updated_at\n"
    "                 FROM papers WHERE id = ?1";

constexpr std::string_view kGetProject =
    "SELECT id, name, description, keep_offline, bibtex, paper_count, saved_at, updated_at "
    "FROM projects WHERE id = ?1";

// The notes_project index on (project_id, position) serves both the filter and the order.
constexpr std::string_view kListNotes =
    "SELECT project_id, position, title, body_md FROM notes WHERE project_id = ?1 ORDER BY "
    "position";
constexpr std::string_view kListProjectPaperIds =
    "SELECT paper_id FROM project_papers WHERE project_id = ?1 ORDER BY position";
constexpr std::string_view kListPaperProjectIds =
    "SELECT project_id FROM project_papers WHERE paper_id = ?1 ORDER BY project_id";
constexpr std::string_view kListReadyPaperIds =
    "SELECT paper_id FROM bundles WHERE state = ?1 ORDER BY paper_id";
// The state text of a finished bundle.
constexpr std::string_view kBundleReady = "ready";

constexpr std::string_view kDeleteBundle = "DELETE FROM bundles WHERE paper_id = ?1";
// Check and delete are one statement, so no other write can add a reference between them. The bare
// paper_id in each subquery is that table's own column, and ?1 is bound once for all three uses.
constexpr std::string_view kDeletePaperIfUnreferenced =
    "DELETE FROM papers WHERE id = ?1\n"
    "               AND NOT EXISTS (SELECT 1 FROM project_papers WHERE paper_id = ?1)\n"
    "               AND NOT EXISTS (SELECT 1 FROM bundles WHERE paper_id = ?1)";

// One statement with its parameters, run to completion on a held connection.
template <class... Args>
StoreResult<Unit> run_on(sql::Connection& c, std::string_view sql, const Args&... args) {
  // The arguments bind to ?1, ?2 and so on in the order given, so callers must follow the
  // numbering in the SQL. The statement is local and is gone on return, before a caller goes on to
  // commit.
  MO_TRY_ASSIGN(auto st, c.prepare(sql));
  MO_TRY(st.bind_all(args...));
  MO_TRY(st.run());
  return Unit{};
}

// The same under the lock.
template <class... Args>
StoreResult<Unit> run_one(LibraryStore& store, std::string_view sql, const Args&... args) {
  return store.with([&](sql::Connection& c) { return run_on(c, sql, args...); });
}

// A one-column list of integers for one integer parameter (or none).
template <class... Args>
StoreResult<std::vector<int64_t>> list_ids(LibraryStore& store, std::string_view sql,
                                           const Args&... args) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::vector<int64_t>> {
    MO_TRY_ASSIGN(auto st, c.prepare(sql));
    MO_TRY(st.bind_all(args...));
    std::vector<int64_t> out;
    // An error at any step returns at once and drops the ids gathered so far, so callers never get
    // a partial list. No matching rows gives an empty list, which means an unknown project looks
    // the same as an empty one.
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
      out.push_back(id);
    }
    return out;
  });
}

}  // namespace

StoreResult<Unit> upsert_project(LibraryStore& store, const ProjectRow& row) {
  return run_one(store, kUpsertProject, row.id, row.name, row.description, row.keep_offline,
                 row.bibtex, row.paper_count, row.saved_at, row.updated_at);
}

StoreResult<Unit> set_project_keep_offline(LibraryStore& store, int64_t project_id, bool keep) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto st, c.prepare(kSetKeepOffline));
    MO_TRY(st.bind_all(project_id, keep));
    MO_TRY(st.run());
    // SQLite counts the rows an UPDATE matched, even if the value was already the same, so setting
    // the flag twice is not reported as not found. The count belongs to the latest change on this
    // connection and must be read before another statement runs.
    if (c.changes() == 0) return fail(StoreError::not_found());
    return Unit{};
  });
}

StoreResult<Unit> replace_project_papers(LibraryStore& store, int64_t project_id,
                                         const std::vector<int64_t>& paper_ids) {
  // An empty paper_ids simply clears the list. The project's paper_count is not touched here; it
  // changes only through upsert_project.
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    // Rolled back by the guard on any early return, so the old list survives.
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    {
      // The inner block ends the delete statement's life before the inserts and the commit.
      MO_TRY_ASSIGN(auto del, c.prepare(kDeleteProjectPapers));
      MO_TRY(del.bind(1, project_id));
      MO_TRY(del.run());
    }
    MO_TRY_ASSIGN(auto ins, c.prepare(kInsertProjectPaper));
    for (size_t i = 0; i < paper_ids.size(); ++i) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset. On the
      // first pass the reset has nothing to undo.
      MO_TRY(ins.reset());
      // The position is the index in the input, so skipped duplicates leave gaps: 7, 9, 7, 4
      // stores 7 at 0, 9 at 1 and 4 at 3. Readers may rely on the order but not on consecutive
      // numbers.
      MO_TRY(ins.bind_all(project_id, paper_ids[i], static_cast<int64_t>(i)));
      MO_TRY(ins.run());
    }
    ins = sql::Statement();  // finalized before COMMIT
    MO_TRY(tx.commit());
    return Unit{};
  });
}

StoreResult<Unit> replace_project_notes(LibraryStore& store, int64_t project_id,
                                        const std::vector<NoteRow>& notes) {
  // Each replace inserts fresh rows, so the AUTOINCREMENT ids of notes change even when their text
  // does not; nothing should hold on to a note id across this call.
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    {
      MO_TRY_ASSIGN(auto del, c.prepare(kDeleteNotes));
      MO_TRY(del.bind(1, project_id));
      MO_TRY(del.run());
    }
    MO_TRY_ASSIGN(auto ins, c.prepare(kInsertNote));
    for (size_t i = 0; i < notes.size(); ++i) {
      MO_TRY(ins.reset());
      // Notes have no uniqueness rule on their content, so equal notes are all kept and positions
      // run from 0 without gaps.
      MO_TRY(ins.bind_all(project_id, static_cast<int64_t>(i), notes[i].title, notes[i].body_md));
      MO_TRY(ins.run());
    }
    ins = sql::Statement();
    MO_TRY(tx.commit());
    return Unit{};
  });
}

StoreResult<Unit> upsert_paper(LibraryStore& store, const PaperRow& row) {
  // The categories the listing shows go beside the record (a changed record
  // has just cleared them), in the same commit.
  const std::string categories = categories_from_meta(row.meta_json);
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(run_on(c, kUpsertPaper, row.id, row.title, row.authors, row.abstract, row.arxiv_id,
                  row.doi, row.license, row.pdf_url, row.published_date, row.meta_json,
                  row.updated_at));
    // This has to follow the upsert for a new paper as well: run first, it would match no row,
    // succeed, and leave categories NULL.
    MO_TRY(run_on(c, kSetPaperCategories, row.id, categories));
    MO_TRY(tx.commit());
    return Unit{};
  });
}

StoreResult<std::optional<PaperRow>> get_paper(LibraryStore& store, int64_t paper_id) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::optional<PaperRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare(kGetPaper));
    MO_TRY(st.bind(1, paper_id));
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<PaperRow>();
    PaperRow p;
    // Result columns count from 0 while parameters count from 1. The indexes follow the column
    // order in kGetPaper, so a column added in the middle of that SELECT shifts every read after
    // it.
    MO_TRY_ASSIGN(p.id, st.get_i64(0));
    MO_TRY_ASSIGN(p.title, st.get_text(1));
    MO_TRY_ASSIGN(p.authors, st.get_text(2));
    MO_TRY_ASSIGN(p.abstract, st.get_text(3));
    // Columns 4 to 8 are nullable in the schema, hence the optional getters; the others are NOT
    // NULL.
    MO_TRY_ASSIGN(p.arxiv_id, st.get_opt_text(4));
    MO_TRY_ASSIGN(p.doi, st.get_opt_text(5));
    MO_TRY_ASSIGN(p.license, st.get_opt_text(6));
    MO_TRY_ASSIGN(p.pdf_url, st.get_opt_text(7));
    MO_TRY_ASSIGN(p.published_date, st.get_opt_text(8));
    MO_TRY_ASSIGN(p.meta_json, st.get_text(9));
    MO_TRY_ASSIGN(p.updated_at, st.get_i64(10));
    return std::optional<PaperRow>(std::move(p));
  });
}

StoreResult<std::optional<ProjectRow>> get_project(LibraryStore& store, int64_t project_id) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::optional<ProjectRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare(kGetProject));
    MO_TRY(st.bind(1, project_id));
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<ProjectRow>();
    ProjectRow p;
    MO_TRY_ASSIGN(p.id, st.get_i64(0));
    MO_TRY_ASSIGN(p.name, st.get_text(1));
    MO_TRY_ASSIGN(p.description, st.get_opt_text(2));
    MO_TRY_ASSIGN(int64_t keep, st.get_i64(3));
    // SQLite has no boolean type, so the flag is stored as an integer and any nonzero value reads
    // as true.
    p.keep_offline = keep != 0;
    MO_TRY_ASSIGN(p.bibtex, st.get_opt_text(4));
    MO_TRY_ASSIGN(p.paper_count, st.get_i64(5));
    MO_TRY_ASSIGN(p.saved_at, st.get_opt_i64(6));
    MO_TRY_ASSIGN(p.updated_at, st.get_i64(7));
    return std::optional<ProjectRow>(std::move(p));
  });
}

StoreResult<std::vector<NoteRow>> list_project_notes(LibraryStore& store, int64_t project_id) {
  return store.read([&](sql::Connection& c) -> StoreResult<std::vector<NoteRow>> {
    MO_TRY_ASSIGN(auto st, c.prepare(kListNotes));
    MO_TRY(st.bind(1, project_id));
    std::vector<NoteRow> out;
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      // A fresh row for each pass, since the previous one was moved into the list.
      NoteRow n;
      MO_TRY_ASSIGN(n.project_id, st.get_i64(0));
      MO_TRY_ASSIGN(n.position, st.get_i64(1));
      MO_TRY_ASSIGN(n.title, st.get_text(2));
      MO_TRY_ASSIGN(n.body_md, st.get_text(3));
      out.push_back(std::move(n));
    }
    return out;
  });
}

StoreResult<std::vector<int64_t>> list_project_paper_ids(LibraryStore& store, int64_t project_id) {
  return list_ids(store, kListProjectPaperIds, project_id);
}

StoreResult<std::vector<int64_t>> list_paper_project_ids(LibraryStore& store, int64_t paper_id) {
  return list_ids(store, kListPaperProjectIds, paper_id);
}

StoreResult<std::vector<int64_t>> list_ready_paper_ids(LibraryStore& store) {
  // Here the bound parameter is the state text rather than an id.
  return list_ids(store, kListReadyPaperIds, kBundleReady);
}

StoreResult<Unit> delete_paper_fts(LibraryStore& store, int64_t paper_id) {
  return store.with([&](sql::Connection& c) -> StoreResult<Unit> {
    // delete_paper_fts_rows works on a connection its caller holds, so the transaction is opened
    // here to keep or drop its deletes as a whole.
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(delete_paper_fts_rows(c, paper_id));
    MO_TRY(tx.commit());
    return Unit{};
  });
}

StoreResult<Unit> delete_bundle(LibraryStore& store, int64_t paper_id) {
  // Only the bundles row is named, but with foreign keys on its bundle_files rows cascade away,
  // and their delete trigger lowers the totals in bundle_sizes and bundle_bytes. Files on disk are
  // not touched here.
  return run_one(store, kDeleteBundle, paper_id);
}

StoreResult<Unit> delete_paper_if_unreferenced(LibraryStore& store, int64_t paper_id) {
  // Success does not tell whether the row went: a paper still referenced is left alone without an
  // error.
  return run_one(store, kDeletePaperIfUnreferenced, paper_id);
}

StoreResult<Unit> delete_saved_paper_rows(sql::Connection& c, int64_t paper_id,
                                          bool keep_paper_row) {
  // No transaction is opened here. If a later delete fails, the earlier ones are undone only by
  // the caller rolling back its own.
  MO_TRY(delete_paper_fts_rows(c, paper_id));
  MO_TRY(run_on(c, kDeleteBundle, paper_id));
  // The bundle row has to be gone by now, or the NOT EXISTS test on bundles would keep the paper.
  // Even with keep_paper_row false, a paper that a project still lists stays.
  if (!keep_paper_row) MO_TRY(run_on(c, kDeletePaperIfUnreferenced, paper_id));
  return Unit{};
}

}  // namespace mo::store
