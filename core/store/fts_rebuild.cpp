#include "core/store/fts_rebuild.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/test_hook.h"
#include "core/store/fulltext.h"

namespace mo::store {

namespace {

// The newest definition of the full-text table (as the last migration
// creates it in a new library), built under a name of its own, and the
// trigger that carries a paper's removal over to it while it is built.
constexpr std::string_view kCreateNext = R"sql(
CREATE VIRTUAL TABLE paper_fts_next USING fts5(
  title, authors, abstract, heading, body,
  paper_id UNINDEXED, section_index UNINDEXED, section_start UNINDEXED,
  tokenize = 'porter unicode61 remove_diacritics 2',
  prefix = '1 2 3'
);
CREATE TRIGGER paper_fts_next_forget AFTER DELETE ON paper_fts_rows
BEGIN
  DELETE FROM paper_fts_next WHERE rowid = OLD.id;
END;
)sql";

// The next rows by rowid, from above the last one copied. The old table is
// read in rowid order, which FTS5 serves without sorting or a temporary file.
constexpr std::string_view kCopyBatch =
    "INSERT INTO paper_fts_next(rowid, title, authors, abstract, heading, body, paper_id, "
    "section_index, section_start) "
    "SELECT rowid, title, authors, abstract, heading, body, paper_id, section_index, "
    "section_start FROM paper_fts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";

// The next rows not mapped yet, by rowid.
constexpr std::string_view kMapBatch =
    "INSERT INTO paper_fts_rows(id, paper_id, section_index) "
    "SELECT rowid, paper_id, section_index FROM paper_fts WHERE rowid > ?1 AND rowid <= ?2 "
    "ORDER BY rowid LIMIT ?3";

constexpr std::string_view kDropNext = R"sql(
DROP TRIGGER IF EXISTS paper_fts_next_forget;
DROP TABLE IF EXISTS paper_fts_next;
)sql";

// The old table goes and the new one takes its name, in one transaction.
constexpr std::string_view kSwap = R"sql(
DROP TRIGGER paper_fts_next_forget;
DROP TABLE paper_fts;
ALTER TABLE paper_fts_next RENAME TO paper_fts;
)sql";

// Room kept beyond the estimate: the journal of a few batches, FTS5's
// merges, the file system's own slack.
constexpr int64_t kRoomMargin = int64_t{64} << 20;
// The new table against the old one: the one-letter prefixes add to it,
// and to a table from before any prefix index (schema 3) all three sizes
// do (1.44 at 10,000 papers: the text the same, the index 2.8 times).
constexpr double kNewTableGrowth = 1.3;
constexpr double kNewTableGrowthNoPrefix = 1.6;

bool is_full(const sql::SqlError& e) { return (e.code & 0xff) == SQLITE_FULL; }

sql::SqlResult<int64_t> one_i64(sql::Connection& c, std::string_view q) {
  MO_TRY_ASSIGN(auto st, c.prepare(q));
  MO_TRY_ASSIGN(bool row, st.step());
  if (!row) return int64_t{0};
  if (st.column_is_null(0)) return int64_t{0};
  return st.get_i64(0);
}

sql::SqlResult<bool> next_exists(sql::Connection& c) { return schema_has(c, "paper_fts_next"); }

sql::SqlResult<bool> pending(sql::Connection& c) {
  MO_TRY_ASSIGN(int64_t v, c.pragma_i64("user_version"));
  return v > 0 && v < kFtsRebuildVersion;
}

// Rows in each table, from FTS5's size tables (one short record per row).
sql::SqlResult<int64_t> old_rows(sql::Connection& c) {
  return one_i64(c, "SELECT count(*) FROM paper_fts_docsize");
}
sql::SqlResult<int64_t> next_rows(sql::Connection& c) {
  return one_i64(c, "SELECT count(*) FROM paper_fts_next_docsize");
}

// The journal is written back into the file after each step, so that it
// holds one batch rather than the whole new index. Readers in the middle
// of a search may keep part of it for a moment; the next step takes it.
void checkpoint(sql::Connection& c, bool truncate) {
  test_hook(truncate ? kHookRebuildLastCheckpoint : kHookRebuildCheckpoint);
  static_cast<void>(
      c.exec(truncate ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)"));
}

// A connection's pragma set to `value` while the scope lives, and put back
// as it was after.
class PragmaScope {
 public:
  PragmaScope(sql::Connection& c, std::string_view name, std::string_view value, int64_t fallback)
      : c_(c), name_(name) {
    was_ = c.pragma_i64(name_).value_or(fallback);
    static_cast<void>(c_.exec(fmt::format("PRAGMA {} = {}", name_, value)));
  }
  ~PragmaScope() { static_cast<void>(c_.exec(fmt::format("PRAGMA {} = {}", name_, was_))); }
  PragmaScope(const PragmaScope&) = delete;
  PragmaScope& operator=(const PragmaScope&) = delete;

 private:
  sql::Connection& c_;
  std::string_view name_;
  int64_t was_ = 0;
};

// Freed pages are not overwritten one by one: the rows they held are in the other table, so zeroing them would only write
// the whole old index through the journal once more.
class QuickDelete : PragmaScope {
 public:
  explicit QuickDelete(sql::Connection& c) : PragmaScope(c, "secure_delete", "FAST", 1) {}
};

// The journal is cut back to this size whenever a batch starts it over;
// left alone, it would keep the size of the largest batch (or of the
// batches a long read held back from the checkpoint) until the last step,
// on top of the new table.
constexpr std::string_view kJournalLimit = "4194304";  // 4 MiB

class JournalLimit : PragmaScope {
 public:
  explicit JournalLimit(sql::Connection& c) : PragmaScope(c, "journal_size_limit", kJournalLimit, -1) {}
};

using Progress = FtsRebuildProgress;

// Maps the next `rows` rows the row map does not know yet; once there are
// none, the map is whole and the entry naming them goes.
sql::SqlResult<Progress> map_batch(sql::Connection& c, const IdRange& unmapped,
                                   int64_t rows) {
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  rows = std::max<int64_t>(rows, 1);
  int64_t added = 0;
  {
    MO_TRY_ASSIGN(auto map, c.prepare(kMapBatch));
    MO_TRY(map.bind_all(unmapped.after, unmapped.last, rows));
    MO_TRY(map.run());
    added = c.changes();
  }
  // Rows added since have rowids above `last`, so the highest mapped one up
  // to it is the last this batch mapped.
  int64_t through = unmapped.last;
  if (added == rows) {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT max(id) FROM paper_fts_rows WHERE id <= ?1"));
    MO_TRY(st.bind(1, unmapped.last));
    MO_TRY(st.step());
    MO_TRY_ASSIGN(through, st.get_i64(0));
  }
  MO_TRY(kv_id_range_advance(c, kKeyFtsUnmapped, unmapped, through));
  test_hook(kHookRebuildMap);
  MO_TRY(tx.commit());
  return Progress{Progress::State::Preparing, -1, -1};
}

// The migration after `version` when it is one left for after the opening
// that runs whole (its own transaction), not the rebuild.
const Migration* plain_migration_after(int64_t version) {
  const auto list = migrations();
  if (version <= 0 || version >= static_cast<int64_t>(list.size())) return nullptr;
  const Migration& m = list[static_cast<size_t>(version)];
  return m.rebuilds_index ? nullptr : &m;
}

sql::SqlResult<Progress> step_locked(sql::Connection& c, int64_t rows) {
  // Removals carry over to the new table through the row map, so the map
  // is made whole before the new table is started; so are the migrations
  // before the rebuild's.
  {
    MO_TRY_ASSIGN(std::optional<IdRange> unmapped, kv_id_range(c, kKeyFtsUnmapped));
    if (unmapped) return map_batch(c, *unmapped, rows);
    MO_TRY_ASSIGN(int64_t version, c.pragma_i64("user_version"));
    if (const Migration* m = plain_migration_after(version)) {
      MO_TRY(run_migration(c, *m));
      return Progress{Progress::State::Preparing, -1, -1};
    }
  }
  MO_TRY_ASSIGN(bool waits, pending(c));
  if (!waits) return Progress{Progress::State::Done, 0, 0};
  MO_TRY_ASSIGN(bool started, next_exists(c));
  if (!started) {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(c.exec(std::string(kCreateNext)));
    MO_TRY(tx.commit());
    MO_TRY_ASSIGN(int64_t total, old_rows(c));
    return Progress{Progress::State::Building, 0, total};
  }
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  MO_TRY_ASSIGN(int64_t copied_to,
                one_i64(c, "SELECT max(id) FROM paper_fts_next_docsize"));
  int64_t added = 0;
  {
    MO_TRY_ASSIGN(auto copy, c.prepare(kCopyBatch));
    MO_TRY(copy.bind_all(copied_to, std::max<int64_t>(rows, 1)));
    MO_TRY(copy.run());
    added = c.changes();
  }
  if (added > 0) {
    // Counting both tables at every batch would cost more than the batch.
    test_hook(kHookRebuildBatch);
    MO_TRY(tx.commit());
    return Progress{Progress::State::Building, -1, -1};
  }
  MO_TRY_ASSIGN(int64_t total, old_rows(c));
  MO_TRY_ASSIGN(int64_t copied, next_rows(c));
  // Every row is there. Both tables hold the same rows by construction; a
  // count that differs all the same means the new one missed a change, and
  // it is built again rather than put in place.
  if (copied != total) {
    MO_TRY(c.exec(std::string(kDropNext)));
    MO_TRY(tx.commit());
    return Progress{Progress::State::Building, 0, total};
  }
  {
    QuickDelete quick(c);
    MO_TRY(c.exec(std::string(kSwap)));
    MO_TRY(c.exec(fmt::format("PRAGMA user_version = {}", kFtsRebuildVersion)));
    test_hook(kHookRebuildSwap);
    MO_TRY(tx.commit());
  }
  return Progress{Progress::State::Done, copied, total};
}

}  // namespace

StoreResult<bool> fts_rebuild_pending(LibraryStore& store) {
  return store.with([](sql::Connection& c) -> StoreResult<bool> {
    MO_TRY_ASSIGN(bool p, pending(c));
    MO_TRY_ASSIGN(std::optional<IdRange> unmapped, kv_id_range(c, kKeyFtsUnmapped));
    return p || unmapped.has_value();
  });
}

StoreResult<FtsRebuildProgress> fts_rebuild_step(LibraryStore& store, int64_t rows) {
  return store.with([&](sql::Connection& c) -> StoreResult<FtsRebuildProgress> {
    JournalLimit limit(c);
    auto done = step_locked(c, rows);
    if (!done) {
      if (is_full(done.error())) return Progress{Progress::State::NoRoom, 0, 0};
      return fail(StoreError(done.error()));
    }
    checkpoint(c, done->state == Progress::State::Done);
    return *done;
  });
}

StoreResult<Unit> fts_rebuild_discard(LibraryStore& store) {
  return store.with([](sql::Connection& c) -> StoreResult<Unit> {
    MO_TRY_ASSIGN(bool started, next_exists(c));
    if (!started) return Unit{};
    {
      QuickDelete quick(c);
      MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
      MO_TRY(c.exec(std::string(kDropNext)));
      MO_TRY(tx.commit());
    }
    checkpoint(c, true);
    return Unit{};
  });
}

StoreResult<FtsRebuildRoom> fts_rebuild_room(LibraryStore& store) {
  return store.with([](sql::Connection& c) -> StoreResult<FtsRebuildRoom> {
    FtsRebuildRoom room;
    MO_TRY_ASSIGN(bool waits, pending(c));
    if (!waits) return room;
    // Mapping rows writes a few numbers per row, and the migrations before
    // the rebuild's add small indexes; the room for the new table is looked
    // at once they are done.
    MO_TRY_ASSIGN(std::optional<IdRange> unmapped, kv_id_range(c, kKeyFtsUnmapped));
    MO_TRY_ASSIGN(int64_t version, c.pragma_i64("user_version"));
    if (unmapped || plain_migration_after(version)) return room;
    MO_TRY_ASSIGN(int64_t page_size, c.pragma_i64("page_size"));
    MO_TRY_ASSIGN(int64_t pages, c.pragma_i64("page_count"));
    MO_TRY_ASSIGN(int64_t free_pages, c.pragma_i64("freelist_count"));
    MO_TRY_ASSIGN(bool started, next_exists(c));
    MO_TRY_ASSIGN(int64_t total, old_rows(c));
    int64_t copied = 0;
    if (started) {
      MO_TRY_ASSIGN(copied, next_rows(c));
    }
    const double done = total > 0 ? std::clamp(double(copied) / double(total), 0.0, 1.0) : 1.0;
    // The pages in use hold the old table (most of a library) and the part
    // of the new one built so far; what is left of the new one follows.
    const double used = double(pages - free_pages) * double(page_size);
    MO_TRY_ASSIGN(int64_t prefixed,
                  one_i64(c, "SELECT count(*) FROM sqlite_master WHERE name = 'paper_fts' AND "
                             "sql LIKE '%prefix%'"));
    const double growth = prefixed > 0 ? kNewTableGrowth : kNewTableGrowthNoPrefix;
    const double old_bytes = used / (1.0 + growth * done);
    const auto rest = static_cast<int64_t>(old_bytes * growth * (1.0 - done));
    room.needed = std::max<int64_t>(0, rest + kRoomMargin - free_pages * page_size);
    const std::string file = c.filename();
    if (file.empty()) {
      room.available = room.needed;
      return room;
    }
    struct statvfs fs{};
    const std::string dir = std::filesystem::path(file).parent_path().string();
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0)
      return fail(StoreError::io(errno_text(errno)));
    room.available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    return room;
  });
}

}  // namespace mo::store
