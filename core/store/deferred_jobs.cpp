#include "core/store/deferred_jobs.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/test_hook.h"
#include "core/store/deferred_plan.h"
#include "core/store/fulltext.h"

namespace mo::store {
namespace deferred {

namespace {

using Stage = DeferredJob::Stage;

// Every row counts this much toward a step's budget besides its text: a
// run of empty rows still costs a little each.
constexpr int64_t kRowBytes = 128;

// The trigger that carries a paper's removal over to the new table while
// it is built.
constexpr std::string_view kForgetTrigger = R"sql(
CREATE TRIGGER paper_fts_next_forget AFTER DELETE ON paper_fts_rows
BEGIN
  DELETE FROM paper_fts_next WHERE rowid = OLD.id;
END;
)sql";

// The new table takes the old one's name in one short transaction; the old
// one is emptied and dropped in the steps after it.
// It merges its segments as it is written from then on (FTS5's own
// setting), as a table made whole does.
constexpr std::string_view kSwap = R"sql(
DROP TRIGGER paper_fts_next_forget;
ALTER TABLE paper_fts RENAME TO paper_fts_old;
ALTER TABLE paper_fts_next RENAME TO paper_fts;
INSERT INTO paper_fts(paper_fts, rank) VALUES ('automerge', 4);
)sql";

// While the new table is built, FTS5 does not merge its segments at each
// commit: those merges come in lumps of many pages (64 pages for each level
// of the index, whatever the commit wrote), so that a short step of the
// copy could hold the store ten times as long as the others. The steps
// merge them instead, a budget of pages at a time.
constexpr std::string_view kNoAutomerge =
    "INSERT INTO paper_fts_next(paper_fts_next, rank) VALUES ('automerge', 0)";
// The bytes of an index page as FTS5 writes them, for a merge's budget.
constexpr int64_t kMergePageBytes = 4096;
// A merge changes about three rows for each page it writes (the page, a
// page of the segments it reads, deleted once read, their entries in the
// page index): what it did, as far as one can tell.
constexpr int64_t kMergeRowsPerPage = 3;

// A budget of rows: each row is taken while the bytes taken so far and its
// own stay within the budget (the first row always is).
struct Budget {
  int64_t limit = 0;
  int64_t rows = 0;
  int64_t bytes = 0;
  bool takes(int64_t row_bytes) const { return rows == 0 || bytes + row_bytes <= limit; }
  void take(int64_t row_bytes) {
    ++rows;
    bytes += row_bytes;
  }
};

// The bytes of the statement's columns [first, last] as they are (text or
// blob), without converting them.
int64_t column_bytes(const sql::Statement& st, int first, int last) {
  int64_t n = kRowBytes;
  for (int col = first; col <= last; ++col) n += sqlite3_column_bytes(st.raw(), col);
  return n;
}

void report(DeferredStep& out, const Budget& b) {
  out.rows += b.rows;
  out.bytes += b.bytes;
}

// The new table merges its segments only when a step asks it to: set at
// the copy's first step (and at the next step of a table an earlier version
// of the program started).
sql::SqlResult<Unit> leave_merges_to_the_steps(sql::Connection& c) {
  MO_TRY_ASSIGN(auto automerge,
                opt_i64(c, "SELECT v FROM paper_fts_next_config WHERE k = 'automerge'"));
  if (automerge == std::optional<int64_t>(0)) return Unit{};
  return c.exec(std::string(kNoAutomerge));
}

// Merges the new table's segments by at most about `budget` bytes of
// pages (a term's list of rows is written whole); true when there was
// something to merge. FTS5 merges a level once it holds four segments,
// as it does by itself, and changes at least two rows when it merged.
// The step counts the pages it wrote, which may be fewer than it could
// write: the budget learns from what the merge did.
sql::SqlResult<bool> merge_step(sql::Connection& c, int64_t budget, DeferredStep& out) {
  const int64_t pages = std::max<int64_t>(budget / kMergePageBytes, 1);
  const int64_t before = sqlite3_total_changes64(c.raw());
  out.merged = true;  // until it turns out there was nothing to merge
  MO_TRY(c.exec(fmt::format(
      "INSERT INTO paper_fts_next(paper_fts_next, rank) VALUES ('merge', {})", pages)));
  const int64_t changed = sqlite3_total_changes64(c.raw()) - before;
  out.merged = changed >= 2;
  if (!out.merged) return false;
  out.rows = std::clamp<int64_t>(changed / kMergeRowsPerPage, 1, pages);
  out.bytes = out.rows * kMergePageBytes;
  test_hook(kHookDeferredMerge);
  return true;
}

// Copies the old table's rows from `after` on into the new one, within the
// budget. True when none was left to copy.
sql::SqlResult<bool> copy_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                               DeferredStep& out) {
  const std::optional<int64_t> from = first_after(job.after);
  if (!from) return true;
  Budget b{budget};
  {
    MO_TRY_ASSIGN(auto rows,
                  c.prepare("SELECT rowid, title, authors, abstract, heading, body, paper_id, "
                            "section_index, section_start FROM paper_fts WHERE rowid >= ?1 "
                            "ORDER BY rowid"));
    MO_TRY(rows.bind(1, *from));
    MO_TRY_ASSIGN(auto put,
                  c.prepare("INSERT INTO paper_fts_next(rowid, title, authors, abstract, "
                            "heading, body, paper_id, section_index, section_start) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    for (;;) {
      MO_TRY_ASSIGN(bool row, rows.step());
      if (!row) break;
      const int64_t bytes = column_bytes(rows, 1, 5);
      if (!b.takes(bytes)) break;
      b.take(bytes);
      MO_TRY(put.reset());
      for (int col = 0; col < 9; ++col) {
        if (int rc = sqlite3_bind_value(put.raw(), col + 1, sqlite3_column_value(rows.raw(), col));
            rc != SQLITE_OK)
          return fail(sql::SqlError{rc, sqlite3_errstr(rc)});
      }
      MO_TRY(put.run());
      job.after = sqlite3_column_int64(rows.raw(), 0);
    }
  }
  report(out, b);
  test_hook(kHookDeferredCopy);
  return b.rows == 0;
}

// The parts of a full-text table to empty, each read from its start and
// deleted through the last row taken: the index's blocks (all but its
// averages and structure records, which FTS5 reads when the table is
// dropped), the rows' texts, their sizes, the index's page index. The
// table's own drop then frees little.
struct Part {
  std::string_view suffix;
  std::string_view rows;    // key, bytes
  std::string_view remove;  // through the key (?1, ?2 for a two-column key)
  bool two_keys = false;
};
constexpr Part kParts[] = {
    {"_data", "SELECT id, length(block) FROM {} WHERE id NOT IN (1, 10) ORDER BY id",
     "DELETE FROM {} WHERE id <= ?1 AND id NOT IN (1, 10)"},
    {"_content",
     "SELECT id, length(CAST(c0 AS BLOB)) + length(CAST(c1 AS BLOB)) + length(CAST(c2 AS BLOB)) "
     "+ length(CAST(c3 AS BLOB)) + length(CAST(c4 AS BLOB)) FROM {} ORDER BY id",
     "DELETE FROM {} WHERE id <= ?1"},
    {"_docsize", "SELECT id, length(sz) FROM {} ORDER BY id", "DELETE FROM {} WHERE id <= ?1"},
    {"_idx", "SELECT segid, term, length(term) + 16 FROM {} ORDER BY segid, term",
     "DELETE FROM {} WHERE (segid, term) <= (?1, ?2)", true},
};

// Empties `table` by a budget of its rows; true once it is empty.
sql::SqlResult<bool> empty_step(sql::Connection& c, std::string_view table, int64_t budget,
                                DeferredStep& out) {
  for (const Part& part : kParts) {
    const std::string name = fmt::format("{}{}", table, part.suffix);
    MO_TRY_ASSIGN(bool exists, schema_has(c, name));
    if (!exists) continue;
    Budget b{budget};
    sql::Statement through;
    {
      MO_TRY_ASSIGN(auto rows, c.prepare(fmt::format(fmt::runtime(part.rows), name)));
      MO_TRY_ASSIGN(through, c.prepare(fmt::format(fmt::runtime(part.remove), name)));
      const int bytes_col = part.two_keys ? 2 : 1;
      for (;;) {
        MO_TRY_ASSIGN(bool row, rows.step());
        if (!row) break;
        const int64_t bytes = kRowBytes + sqlite3_column_int64(rows.raw(), bytes_col);
        if (!b.takes(bytes)) break;
        b.take(bytes);
        for (int k = 0; k < bytes_col; ++k) {
          if (int rc = sqlite3_bind_value(through.raw(), k + 1, sqlite3_column_value(rows.raw(), k));
              rc != SQLITE_OK)
            return fail(sql::SqlError{rc, sqlite3_errstr(rc)});
        }
      }
    }
    if (b.rows == 0) continue;
    MO_TRY(through.run());
    report(out, b);
    return false;
  }
  return true;
}

sql::SqlResult<Unit> expect_version(sql::Connection& c, uint32_t migration) {
  MO_TRY_ASSIGN(int64_t version, c.pragma_i64("user_version"));
  if (version + 1 == migration) return Unit{};
  return fail(sql::SqlError{SQLITE_ERROR, fmt::format("the library is at version {} and the work "
                                                      "left is migration {}",
                                                      version, migration)});
}

}  // namespace

PragmaScope::PragmaScope(sql::Connection& c, std::string_view name, std::string_view value,
                         int64_t fallback)
    : c_(c), name_(name) {
  was_ = c.pragma_i64(name_).value_or(fallback);
  static_cast<void>(c_.exec(fmt::format("PRAGMA {} = {}", name_, value)));
}

PragmaScope::~PragmaScope() {
  static_cast<void>(c_.exec(fmt::format("PRAGMA {} = {}", name_, was_)));
}

// A migration run whole, in the step's transaction.
sql::SqlResult<bool> whole_step(sql::Connection& c, const DeferredJob& job,
                                std::span<const Migration> list) {
  if (job.migration == 0 || job.migration > list.size())
    return fail(sql::SqlError{SQLITE_ERROR,
                              fmt::format("the work left names migration {}, which this program "
                                          "does not know",
                                          job.migration)});
  const Migration& m = list[job.migration - 1];
  MO_TRY_ASSIGN(int64_t version, c.pragma_i64("user_version"));
  if (version + 1 != m.version)
    return fail(sql::SqlError{SQLITE_ERROR, fmt::format("the library is at version {} and the "
                                                        "work left is migration {}",
                                                        version, m.version)});
  MO_TRY(apply_migration(c, m));
  test_hook(kHookDeferredWhole);
  return true;
}

// The listed categories of the papers from `after` on, within the budget.
// Papers written since have theirs already. True when none is left.
sql::SqlResult<bool> categories_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                                     DeferredStep& out) {
  const std::optional<int64_t> from = first_after(job.after);
  if (!from || *from > job.last) return true;
  Budget b{budget};
  std::vector<std::pair<int64_t, std::string>> found;
  bool ended = true;
  {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT id, meta_json FROM papers WHERE id >= ?1 AND "
                                     "id <= ?2 ORDER BY id"));
    MO_TRY(st.bind_all(*from, job.last));
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      const int64_t bytes = column_bytes(st, 1, 1);
      if (!b.takes(bytes)) {
        ended = false;
        break;
      }
      b.take(bytes);
      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
      MO_TRY_ASSIGN(std::optional<std::string> meta, st.get_opt_text(1));
      found.emplace_back(id, categories_from_meta(meta.value_or("{}")));
    }
  }
  MO_TRY_ASSIGN(auto set, c.prepare("UPDATE papers SET categories = ?2 WHERE id = ?1 AND "
                                    "categories IS NULL"));
  for (const auto& [id, categories] : found) {
    MO_TRY(set.reset());
    MO_TRY(set.bind_all(id, categories));
    MO_TRY(set.run());
  }
  report(out, b);
  if (!found.empty()) job.after = found.back().first;
  test_hook(kHookDeferredCategories);
  return ended;
}

// Maps the full-text rows from `after` on, within the budget; a row left
// from before its paper changed is deleted instead: one of a paper the map
// is told to forget, and, whether or not it was told (a record made again
// from the library has no list), one of a paper the library no longer
// saves (no bundle) or saved again since (the paper has rows the map
// names past this one: a save's rows are numbered past every row that was
// there, and the map itself goes in order). True when none is left.
sql::SqlResult<bool> map_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                              DeferredStep& out) {
  const std::optional<int64_t> from = first_after(job.after);
  if (!from || *from > job.last) return true;
  const std::vector<int64_t>& forget = job.forget;  // in order
  Budget b{budget};
  bool ended = true;
  std::vector<int64_t> stale;
  {
    MO_TRY_ASSIGN(auto rows,
                  c.prepare("SELECT rowid, paper_id, section_index, title, authors, abstract, "
                            "heading, body FROM paper_fts WHERE rowid >= ?1 AND rowid <= ?2 "
                            "ORDER BY rowid"));
    MO_TRY(rows.bind_all(*from, job.last));
    MO_TRY_ASSIGN(auto map, c.prepare("INSERT INTO paper_fts_rows(id, paper_id, section_index) "
                                      "VALUES (?1, ?2, ?3)"));
    // A row the map has already (a save's, or one mapped before the record
    // was made again) is a row as it is now: neither mapped twice nor dropped.
    MO_TRY_ASSIGN(auto mapped, c.prepare("SELECT 1 FROM paper_fts_rows WHERE id = ?1"));
    MO_TRY_ASSIGN(auto left_over,
                  c.prepare("SELECT NOT EXISTS (SELECT 1 FROM bundles WHERE paper_id = ?1) OR "
                            "EXISTS (SELECT 1 FROM paper_fts_rows WHERE paper_id = ?1 AND "
                            "id > ?2)"));
    for (;;) {
      MO_TRY_ASSIGN(bool row, rows.step());
      if (!row) break;
      const int64_t bytes = column_bytes(rows, 3, 7);
      if (!b.takes(bytes)) {
        ended = false;
        break;
      }
      b.take(bytes);
      const int64_t rowid = sqlite3_column_int64(rows.raw(), 0);
      job.after = rowid;
      MO_TRY(mapped.reset());
      MO_TRY(mapped.bind(1, rowid));
      MO_TRY_ASSIGN(bool known, mapped.step());
      if (known) continue;
      sqlite3_value* paper = sqlite3_column_value(rows.raw(), 1);
      if (sqlite3_value_type(paper) == SQLITE_INTEGER) {
        const int64_t paper_id = sqlite3_value_int64(paper);
        bool gone = std::binary_search(forget.begin(), forget.end(), paper_id);
        if (!gone) {
          MO_TRY(left_over.reset());
          MO_TRY(left_over.bind_all(paper_id, rowid));
          MO_TRY(left_over.step());
          MO_TRY_ASSIGN(int64_t v, left_over.get_i64(0));
          gone = v != 0;
        }
        if (gone) {
          stale.push_back(rowid);
          continue;
        }
      }
      MO_TRY(map.reset());
      MO_TRY(map.bind(1, rowid));
      if (int rc = sqlite3_bind_value(map.raw(), 2, paper); rc != SQLITE_OK)
        return fail(sql::SqlError{rc, sqlite3_errstr(rc)});
      if (int rc = sqlite3_bind_value(map.raw(), 3, sqlite3_column_value(rows.raw(), 2));
          rc != SQLITE_OK)
        return fail(sql::SqlError{rc, sqlite3_errstr(rc)});
      MO_TRY(map.run());
    }
  }
  if (!stale.empty()) {
    MO_TRY_ASSIGN(auto del, c.prepare("DELETE FROM paper_fts WHERE rowid = ?1"));
    for (int64_t rowid : stale) {
      MO_TRY(del.reset());
      MO_TRY(del.bind(1, rowid));
      MO_TRY(del.run());
    }
  }
  report(out, b);
  test_hook(kHookDeferredMap);
  return ended;
}

// The copy is whole: the stage that follows, from both tables' counts.
// Both tables hold the same rows by construction; a count that differs all
// the same means the new one missed a change, or the old one does not
// count the rows it holds.
void end_copy(DeferredJob& job, int64_t total, int64_t built) {
  if (built == total) {
    job.stage = Stage::Swap;
    return;
  }
  ++job.tries;
  job.stage = job.tries >= kMaxBuilds ? Stage::GiveUp : Stage::Discard;
  logf("the search index update built {} rows where the index counts {}: {}", built, total,
       job.stage == Stage::GiveUp
           ? "the index does not count the rows it holds, so it is kept as it is; search "
             "works as before"
           : "it is built once more");
}

// One stage of the full-text rebuild. True when the job has ended.
sql::SqlResult<bool> full_text_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                                    int64_t merge_budget, DeferredStep& out, bool& copy_end) {
  switch (job.stage) {
    case Stage::Start: {
      MO_TRY(expect_version(c, job.migration));
      MO_TRY(c.exec(fts_table_sql("paper_fts_next") + std::string(kForgetTrigger)));
      job.stage = Stage::Copy;
      job.after.reset();
      test_hook(kHookDeferredStart);
      return false;
    }
    case Stage::Copy: {
      // The segments the last steps (and saves) wrote are merged before
      // more rows come.
      MO_TRY(leave_merges_to_the_steps(c));
      MO_TRY_ASSIGN(bool merged, merge_step(c, merge_budget, out));
      if (merged) return false;
      MO_TRY_ASSIGN(bool copied, copy_step(c, job, budget, out));
      // Every row is there: the counts follow, outside the lock
      // (deferred_work_step).
      copy_end = copied;
      return false;
    }
    case Stage::Swap: {
      // A save between the copy's end and this step wrote the old table
      // alone (its rows take rowids past the copy's last): they are copied
      // here, in the swap's own transaction, so both tables still hold the
      // same rows. A few rows at most, the saves of a moment.
      // More than a step's budget of them (a record that says the copy is
      // whole when it is not) go back to the copy, whose end is counted
      // again: the swap holds the store for a step at most, and takes no
      // table its count has not seen.
      MO_TRY(copy_step(c, job, budget, out));
      if (const auto next = first_after(job.after)) {
        MO_TRY_ASSIGN(bool more, has_row_in(c, *next, kHighest));
        if (more) {
          job.stage = Stage::Copy;
          return false;
        }
      }
      MO_TRY(c.exec(std::string(kSwap)));
      job.stage = Stage::DropOld;
      test_hook(kHookDeferredSwap);
      return false;
    }
    case Stage::DropOld: {
      QuickDelete quick(c);
      MO_TRY_ASSIGN(bool emptied, empty_step(c, "paper_fts_old", budget, out));
      if (emptied) {
        MO_TRY(expect_version(c, job.migration));
        MO_TRY(c.exec("DROP TABLE IF EXISTS paper_fts_old"));
        MO_TRY(c.exec(fmt::format("PRAGMA user_version = {}", job.migration)));
      }
      test_hook(kHookDeferredDrop);
      return emptied;
    }
    case Stage::Discard:
    case Stage::GiveUp:
    case Stage::Clear: {
      QuickDelete quick(c);
      MO_TRY(c.exec("DROP TRIGGER IF EXISTS paper_fts_next_forget"));
      MO_TRY_ASSIGN(bool emptied, empty_step(c, "paper_fts_next", budget, out));
      test_hook(kHookDeferredDrop);
      if (!emptied) return false;
      MO_TRY(c.exec("DROP TABLE IF EXISTS paper_fts_next"));
      if (job.stage == Stage::Clear) return true;
      job.stage = job.stage == Stage::GiveUp ? Stage::Stopped : Stage::Start;
      job.after.reset();
      return false;
    }
    case Stage::Stopped: return false;
  }
  return false;
}

}  // namespace deferred
}  // namespace mo::store
