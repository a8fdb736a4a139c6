#include "core/store/deferred_work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/store/fulltext.h"
#include "core/store/kv.h"

namespace mo::store {

namespace {

using Stage = DeferredJob::Stage;

// The marks an earlier version of the program kept for the row map's and
// the categories' work: "<after> <last>".
constexpr std::string_view kKeyOldFtsUnmapped = "store.fts_unmapped";
constexpr std::string_view kKeyOldCategoriesUnfilled = "store.categories_unfilled";

constexpr std::string_view kWorkTexts[] = {"none", "whole", "full_text", "row_map", "categories"};
constexpr std::string_view kStageTexts[] = {"start",   "copy",    "swap",  "drop_old",
                                            "discard", "give_up", "clear", "stopped"};

// Builds of the new table that may count otherwise than the old one before
// the job gives up: one disagreement may come from a change that slipped
// past the copy (an older program writing meanwhile); a second means the old
// table itself does not count the rows it holds.
constexpr int64_t kMaxBuilds = 2;

// Every row counts this much toward a step's budget besides its text: a
// run of empty rows still costs a little each.
constexpr int64_t kRowBytes = 128;

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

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

// Room kept beyond the estimate: the journal of a few steps, FTS5's
// merges, the file system's own slack, and the reserve kept while the new
// table is built (kRoomReserve).
constexpr int64_t kRoomMargin = int64_t{64} << 20;
// The new table against the old one: the one-letter prefixes add to it,
// and to a table from before any prefix index (schema 3) all three sizes
// do (1.44 at 10,000 papers: the text the same, the index 2.8 times).
constexpr double kNewTableGrowth = 1.3;
constexpr double kNewTableGrowthNoPrefix = 1.6;

bool is_full(const sql::SqlError& e) { return (e.code & 0xff) == SQLITE_FULL; }

// Room kept on the disk while the new full-text table is built: a file of
// its own beside the library, given back when a step finds the disk full.
// The library's file grows only when the journal is written back into it;
// should another program take the room at that moment, the journal could
// not start over, and nothing more could be written to the library: not
// the drop of the half-built table that gives its room back, not a save.
// Given back first, the reserve is the room the journal needs.
constexpr int64_t kRoomReserve = int64_t{32} << 20;

std::string reserve_path(sql::Connection& c) {
  const std::string file = c.filename();
  return file.empty() ? file : file + "-room";
}

// Whether `st` is the reserve as this program makes it: a regular file of
// its own (no other name for it) owned by the user the program runs as.
bool is_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// The reserve's room on the disk, when it is there. Anything else at its
// name (a link, a pipe, a folder, a file with another name) is no room of
// the work's.
int64_t reserve_bytes(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !is_own_file(st)) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Takes away what is at the reserve's name: the name only, never what a
// link points to; a folder only when it is empty. False when something
// stays there.
bool clear_reserve_name(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
  return false;
}

// The work goes on without its reserve, as it did before it had one; the
// log says so once.
void went_without(const std::string& path, int err) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    logf("the search index update keeps no reserve: {} cannot be made ({})", path,
         errno_text(err));
}

// Keeps the reserve at its size: false when the disk has no room for it.
// The file is opened as the store opens its own: without following a link,
// without waiting on a pipe, and used only when it is a regular file of its
// own; anything else at its name is taken away and the file made anew, so
// that the room is never taken from a file outside the library.
sql::SqlResult<bool> keep_reserve(const std::string& path) {
  if (path.empty()) return true;
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::open(path.c_str(), kFlags));
  struct stat st{};
  if (fd && (::fstat(fd.get(), &st) != 0 || !is_own_file(st))) fd = Fd();
  if (fd && static_cast<int64_t>(st.st_blocks) * 512 >= kRoomReserve) return true;
  if (!fd) {
    if (!clear_reserve_name(path)) {
      // A folder with files in it, or a name this user cannot take away:
      // the work goes on without its reserve, as it did before it had one.
      went_without(path, errno);
      return true;
    }
    fd = Fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (!fd) {
      if (errno == ENOSPC || errno == EDQUOT) return false;
      // A folder the library is written in but no file may be added to
      // (read-only, or made so): likewise.
      went_without(path, errno);
      return true;
    }
  }
  const int err = ::posix_fallocate(fd.get(), 0, kRoomReserve);
  if (err == 0) return true;
  ::unlink(path.c_str());
  if (err == ENOSPC || err == EDQUOT) return false;
  return fail(sql::SqlError{SQLITE_IOERR, fmt::format("{}: {}", path, errno_text(err))});
}

// Gives the reserve back; none there is no error. Only a file of the
// work's own is taken away (a folder or a link the user put there is left).
void give_back_reserve(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

sql::SqlResult<std::optional<int64_t>> opt_i64(sql::Connection& c, std::string_view q) {
  MO_TRY_ASSIGN(auto st, c.prepare(q));
  MO_TRY_ASSIGN(bool row, st.step());
  if (!row || st.column_is_null(0)) return std::optional<int64_t>();
  MO_TRY_ASSIGN(int64_t v, st.get_i64(0));
  return std::optional<int64_t>(v);
}

sql::SqlResult<int64_t> count_of(sql::Connection& c, std::string_view table) {
  MO_TRY_ASSIGN(auto n, opt_i64(c, fmt::format("SELECT count(*) FROM {}", table)));
  return n.value_or(0);
}

// The first id after `after` (the lowest of all when nothing is done), or
// none when nothing can follow it.
std::optional<int64_t> first_after(const std::optional<int64_t>& after) {
  if (!after) return kLowest;
  if (*after == kHighest) return std::nullopt;
  return *after + 1;
}

// ---------------------------------------------------------------- the record

std::string record_text(const std::vector<DeferredJob>& jobs) {
  json::OrderedJson all = json::OrderedJson::array();
  for (const DeferredJob& j : jobs) {
    json::OrderedJson o = json::OrderedJson::object();
    o["migration"] = j.migration;
    o["work"] = kWorkTexts[static_cast<size_t>(j.work)];
    o["stage"] = kStageTexts[static_cast<size_t>(j.stage)];
    o["after"] = json::nullable(j.after);
    o["last"] = j.last;
    o["tries"] = j.tries;
    o["forget"] = j.forget;
    all.push_back(std::move(o));
  }
  return json::to_compact(all);
}

// The most a record may hold: the few jobs, and the papers the row map is
// told to forget. Past that it is no record this program wrote: a step
// reads and writes the record whole, so its size would be every step's
// cost. (A removal that would tell the map of one paper more finds that
// paper's rows itself instead: forget_unmapped_rows_of.)
constexpr size_t kMostForgotten = 1000;
constexpr int64_t kMostRecordBytes = int64_t{64} << 10;

json::JResult<std::vector<DeferredJob>> parse_record(std::string_view text) {
  json::Reader r(text);
  std::vector<DeferredJob> jobs;
  auto named = [&](std::span<const std::string_view> texts, auto& out) -> json::JResult<Unit> {
    MO_TRY_ASSIGN(std::string t, r.read_string());
    std::optional<size_t> at = json::enum_index(texts, t);
    if (!at) return fail(r.error_here(json::unknown_variant(t, texts)));
    out = static_cast<std::remove_reference_t<decltype(out)>>(*at);
    return Unit{};
  };
  MO_TRY(r.begin_array("the work left"));
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    DeferredJob j;
    MO_TRY(r.begin_object("a job"));
    for (;;) {
      MO_TRY_ASSIGN(std::optional<std::string> next, r.next_key());
      if (!next) break;
      const std::string key = std::move(*next);
      if (key == "migration") {
        MO_TRY_ASSIGN(uint64_t v, r.read_u64());
        if (v == 0 || v > std::numeric_limits<uint32_t>::max())
          return fail(r.error_here(fmt::format("migration {} is out of range", v)));
        j.migration = static_cast<uint32_t>(v);
      } else if (key == "work") {
        MO_TRY(named(kWorkTexts, j.work));
      } else if (key == "stage") {
        MO_TRY(named(kStageTexts, j.stage));
      } else if (key == "after") {
        MO_TRY_ASSIGN(j.after, r.read_opt_i64());
      } else if (key == "last") {
        MO_TRY_ASSIGN(j.last, r.read_i64());
      } else if (key == "tries") {
        MO_TRY_ASSIGN(j.tries, r.read_i64());
        if (j.tries < 0 || j.tries > kMaxBuilds)
          return fail(r.error_here(fmt::format("{} builds is out of range", j.tries)));
      } else if (key == "forget") {
        MO_TRY(r.begin_array("paper ids"));
        for (;;) {
          MO_TRY_ASSIGN(bool id, r.next_element());
          if (!id) break;
          if (j.forget.size() == kMostForgotten)
            return fail(r.error_here(
                fmt::format("it names more than {} papers to forget", kMostForgotten)));
          MO_TRY_ASSIGN(int64_t v, r.read_i64());
          j.forget.push_back(v);
        }
        std::sort(j.forget.begin(), j.forget.end());
        j.forget.erase(std::unique(j.forget.begin(), j.forget.end()), j.forget.end());
      } else {
        MO_TRY(r.skip_value());
      }
    }
    if (j.migration == 0) return fail(r.error_here("a job names no migration"));
    jobs.push_back(std::move(j));
  }
  MO_TRY(r.finish());
  return jobs;
}

// The record, or the reason it cannot be read.
struct Record {
  std::vector<DeferredJob> jobs;
  std::optional<std::string> unreadable;
};

const char* value_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a number";
    case SQLITE_BLOB: return "a blob";
    case SQLITE_NULL: return "null";
    default: return "text";
  }
}

// Whatever the kv table holds under the record's key (a value of any type,
// of any size) is read as a record or as the reason it is none.
sql::SqlResult<Record> read_record(sql::Connection& c) {
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT value FROM kv WHERE key = ?1"));
  MO_TRY(st.bind(1, kKeyDeferredWork));
  MO_TRY_ASSIGN(bool row, st.step());
  Record out;
  if (!row) return out;
  const int type = sqlite3_column_type(st.raw(), 0);
  if (type != SQLITE_TEXT) {
    out.unreadable = fmt::format("it is {}, not text", value_type_name(type));
    return out;
  }
  const int64_t bytes = sqlite3_column_bytes(st.raw(), 0);
  if (bytes > kMostRecordBytes) {
    out.unreadable = fmt::format("it is {} bytes long", bytes);
    return out;
  }
  MO_TRY_ASSIGN(std::string_view text, st.get_text_view(0));
  auto jobs = parse_record(text);
  if (!jobs) {
    out.unreadable = jobs.error().display();
    return out;
  }
  out.jobs = std::move(*jobs);
  return out;
}

sql::SqlResult<Unit> write_record(sql::Connection& c, const std::vector<DeferredJob>& jobs) {
  if (jobs.empty()) return kv_delete(c, kKeyDeferredWork);
  return kv_set(c, kKeyDeferredWork, record_text(jobs));
}

// The order the jobs run in (see the header): migrations run whole, the
// categories, the row map, the full-text rebuild; a migration after the
// rebuild's keeps its place after it.
void put_in_order(std::vector<DeferredJob>& jobs) {
  uint32_t rebuild = std::numeric_limits<uint32_t>::max();
  for (const DeferredJob& j : jobs)
    if (j.work == LaterWork::FullText) rebuild = std::min(rebuild, j.migration);
  auto rank = [&](const DeferredJob& j) {
    if (j.migration > rebuild) return 3;
    switch (j.work) {
      case LaterWork::Whole: return 0;
      case LaterWork::Categories: return 1;
      case LaterWork::RowMap: return 2;
      default: return 3;
    }
  };
  std::stable_sort(jobs.begin(), jobs.end(), [&](const DeferredJob& a, const DeferredJob& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.migration < b.migration;
  });
}

DeferredJob* job_of(std::vector<DeferredJob>& jobs, uint32_t migration) {
  for (DeferredJob& j : jobs)
    if (j.migration == migration) return &j;
  return nullptr;
}

DeferredJob* job_doing(std::vector<DeferredJob>& jobs, LaterWork work) {
  for (DeferredJob& j : jobs)
    if (j.work == work) return &j;
  return nullptr;
}

const Migration* migration_doing(std::span<const Migration> list, LaterWork work) {
  for (const Migration& m : list)
    if (m.later == work) return &m;
  return nullptr;
}

// An earlier version's "<after> <last>" mark.
std::optional<std::pair<int64_t, int64_t>> old_range(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto after = text::parse_i64_strict(text.substr(0, space));
  auto last = text::parse_i64_strict(text.substr(space + 1));
  if (!after || !last) return std::nullopt;
  return std::pair(*after, *last);
}

// ---------------------------------------------------------------- the record checked

// What the library itself shows of the work after an upgrade.
struct LibraryState {
  int64_t version = 0;
  bool next = false;     // a new full-text table is there (being built or emptied)
  bool old = false;      // the old one is there (the swap is done)
  bool trigger = false;  // the trigger that carries removals to the new one
  // The new table's last row: the copy writes it alone, in rowid order, so
  // its last row is at most where the copy stands.
  std::optional<int64_t> next_last;
};

sql::SqlResult<LibraryState> library_state(sql::Connection& c) {
  LibraryState s;
  MO_TRY_ASSIGN(s.version, c.pragma_i64("user_version"));
  MO_TRY_ASSIGN(s.next, schema_has(c, "paper_fts_next"));
  MO_TRY_ASSIGN(s.old, schema_has(c, "paper_fts_old"));
  MO_TRY_ASSIGN(s.trigger, schema_has(c, "paper_fts_next_forget"));
  if (s.next && schema_has(c, "paper_fts_next_docsize").value_or(false)) {
    MO_TRY_ASSIGN(s.next_last, opt_i64(c, "SELECT max(id) FROM paper_fts_next_docsize"));
  }
  return s;
}

// Whether a row of the full-text table lies in [from, through] (its own
// rows, as the copy and the row map read them).
sql::SqlResult<bool> has_row_in(sql::Connection& c, int64_t from, int64_t through) {
  if (from > through) return false;
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT 1 FROM paper_fts_content WHERE id >= ?1 AND id <= ?2 "
                                   "LIMIT 1"));
  MO_TRY(st.bind_all(from, through));
  return st.step();
}

// Whether the row map names `rowid`; true when `rowid` is none.
sql::SqlResult<bool> is_mapped(sql::Connection& c, std::optional<int64_t> rowid) {
  if (!rowid) return true;
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT 1 FROM paper_fts_rows WHERE id = ?1"));
  MO_TRY(st.bind(1, *rowid));
  return st.step();
}

// Whether where the record says a job stands is what the tables show. The
// row map maps rows in order and commits how far it got with them, and
// saves map their own rows: the nearest row at or below where it stands is
// mapped, and so is the first row past the last it works through. The copy
// copies rows in order likewise: no row of the old table lies between the
// new table's last and where the copy stands. (A look at each end: a record
// that claims more than the tables hold is found, without reading them.)
sql::SqlResult<bool> stands_where_it_says(sql::Connection& c, const DeferredJob& j,
                                          const LibraryState& lib) {
  if (j.work == LaterWork::RowMap) {
    MO_TRY_ASSIGN(auto past, opt_i64(c, fmt::format("SELECT id FROM paper_fts_docsize WHERE id > "
                                                     "{} ORDER BY id LIMIT 1",
                                                     j.last)));
    MO_TRY_ASSIGN(bool past_mapped, is_mapped(c, past));
    if (!past_mapped || !j.after) return past_mapped;
    MO_TRY_ASSIGN(auto done, opt_i64(c, fmt::format("SELECT id FROM paper_fts_content WHERE id <= "
                                                     "{} ORDER BY id DESC LIMIT 1",
                                                     std::min(*j.after, j.last))));
    return is_mapped(c, done);
  }
  if (j.work == LaterWork::FullText && (j.stage == Stage::Copy || j.stage == Stage::Swap) &&
      j.after) {
    if (lib.next_last == kHighest) return true;
    const int64_t from = lib.next_last ? *lib.next_last + 1 : kLowest;
    MO_TRY_ASSIGN(bool skipped, has_row_in(c, from, *j.after));
    return !skipped;
  }
  return true;
}

// Why the jobs cannot be what is left of the work on this library (a job
// this program does not know, one listed twice, one done already, a stage
// the tables do not show, a place its rows do not show, a migration left
// out); none when they can.
sql::SqlResult<std::optional<std::string>> disagreement(sql::Connection& c,
                                                        const std::vector<DeferredJob>& jobs,
                                                        const LibraryState& lib,
                                                        std::span<const Migration> list) {
  using Why = std::optional<std::string>;
  std::vector<uint32_t> seen;
  for (const DeferredJob& j : jobs) {
    if (j.migration == 0 || j.migration > list.size())
      return Why(fmt::format("it names migration {}, which this program does not know",
                             j.migration));
    const Migration& m = list[j.migration - 1];
    if (j.work == LaterWork::None || j.work != m.later)
      return Why(fmt::format("migration {} has no {} work", j.migration,
                             kWorkTexts[static_cast<size_t>(j.work)]));
    if (std::find(seen.begin(), seen.end(), j.migration) != seen.end())
      return Why(fmt::format("it lists migration {} twice", j.migration));
    seen.push_back(j.migration);
    // Emptying a half-built table nothing waits for writes no version: it
    // is left to do at any version.
    const bool clears = j.work == LaterWork::FullText && j.stage == Stage::Clear;
    if (!clears && runs_after_opening(m) != (int64_t{j.migration} > lib.version))
      return Why(fmt::format("the library is at version {} and the work names migration {}",
                             lib.version, j.migration));
    if (j.work != LaterWork::FullText && j.stage != Stage::Start)
      return Why(fmt::format("migration {} has no stage {}", j.migration,
                             kStageTexts[static_cast<size_t>(j.stage)]));
    // Each stage as the tables show it: the new table with the trigger that
    // carries removals to it while it is copied into, the old one only once
    // the swap is done, neither once the job gave up.
    const bool fits = [&] {
      if (j.work != LaterWork::FullText) return true;
      switch (j.stage) {
        case Stage::Start: return !lib.next && !lib.old && !lib.trigger;
        case Stage::Copy:
        case Stage::Swap:
          return lib.next && lib.trigger && !lib.old &&
                 (!lib.next_last || (j.after && *lib.next_last <= *j.after));
        case Stage::DropOld: return lib.old;
        case Stage::Discard: return !lib.old;
        // Only where the rebuild is done: before, the table is its build.
        case Stage::Clear: return !lib.old && lib.version >= int64_t{j.migration};
        case Stage::GiveUp: return j.tries == kMaxBuilds && !lib.old;
        case Stage::Stopped: return j.tries == kMaxBuilds && !lib.next && !lib.old;
      }
      return true;
    }();
    if (!fits)
      return Why(fmt::format("the search index update's stage {} is not what the tables show",
                             kStageTexts[static_cast<size_t>(j.stage)]));
    MO_TRY_ASSIGN(bool stands, stands_where_it_says(c, j, lib));
    if (!stands)
      return Why(fmt::format("migration {}'s work is not where its rows show it", j.migration));
  }
  for (const Migration& m : list) {
    if (int64_t{m.version} > lib.version && runs_after_opening(m) &&
        std::find(seen.begin(), seen.end(), m.version) == seen.end())
      return Why(fmt::format("migration {} is left out", m.version));
  }
  return Why();
}

// A half-built new table when nothing waits for it (an older version left
// it, or the record that named it is gone) is emptied and dropped. (Beside
// an old table, which only the swap leaves, it is no build of the work's.)
void clear_half_built_table(std::vector<DeferredJob>& jobs, const LibraryState& lib,
                            std::span<const Migration> list) {
  if (!lib.next || lib.old || job_doing(jobs, LaterWork::FullText)) return;
  const Migration* m = migration_doing(list, LaterWork::FullText);
  if (!m) return;
  DeferredJob job;
  job.migration = m->version;
  job.work = LaterWork::FullText;
  job.stage = Stage::Clear;
  jobs.push_back(std::move(job));
}

// The work left, as the library shows it, for a record that cannot be read
// or does not fit the library: every migration after its version; and while
// the full-text rebuild is still to come, the row map and the categories
// again from the start (neither takes a row twice). A half-built new table
// is emptied and built again (nothing says how far it got); once the swap is
// done, the old table is emptied.
sql::SqlResult<std::vector<DeferredJob>> work_the_library_shows(sql::Connection& c,
                                                                const LibraryState& lib,
                                                                std::span<const Migration> list) {
  std::vector<DeferredJob> jobs;
  const Migration* rebuild = migration_doing(list, LaterWork::FullText);
  const bool rebuild_left = rebuild && int64_t{rebuild->version} > lib.version;
  for (const Migration& m : list) {
    DeferredJob job;
    job.migration = m.version;
    job.work = m.later;
    if (int64_t{m.version} <= lib.version) {
      if (!rebuild_left) continue;
      std::string_view table;
      if (m.later == LaterWork::RowMap) table = "paper_fts_docsize";
      else if (m.later == LaterWork::Categories) table = "papers";
      else continue;
      MO_TRY_ASSIGN(auto last, opt_i64(c, fmt::format("SELECT max(id) FROM {}", table)));
      if (!last) continue;
      job.last = *last;
    } else if (!runs_after_opening(m)) {
      continue;
    } else if (m.later == LaterWork::FullText) {
      if (lib.old) job.stage = Stage::DropOld;
      else if (lib.next) job.stage = Stage::Discard;
    }
    jobs.push_back(std::move(job));
  }
  clear_half_built_table(jobs, lib, list);
  put_in_order(jobs);
  return jobs;
}

// The record made again from the library, in the caller's transaction; the
// marks an earlier version kept go with the old record. Logged: once, as
// the record written now is one this program reads.
sql::SqlResult<std::vector<DeferredJob>> remake_record(sql::Connection& c, const LibraryState& lib,
                                                       std::span<const Migration> list,
                                                       std::string_view why) {
  MO_TRY_ASSIGN(std::vector<DeferredJob> jobs, work_the_library_shows(c, lib, list));
  // The trigger is made again with the new table; a half-built one goes.
  if (lib.trigger) MO_TRY(c.exec("DROP TRIGGER IF EXISTS paper_fts_next_forget"));
  for (std::string_view key : {kKeyOldFtsUnmapped, kKeyOldCategoriesUnfilled})
    MO_TRY(kv_delete(c, key));
  MO_TRY(write_record(c, jobs));
  logf("the record of the work left after an upgrade could not be used ({}); it was made again "
       "from the library: {} job(s) at version {}",
       why, jobs.size(), lib.version);
  return jobs;
}

// The record, checked against the library and made again from it when it
// cannot be read or does not fit; in the caller's transaction.
sql::SqlResult<std::vector<DeferredJob>> checked_record(sql::Connection& c,
                                                        std::span<const Migration> list) {
  MO_TRY_ASSIGN(Record record, read_record(c));
  MO_TRY_ASSIGN(LibraryState lib, library_state(c));
  if (record.unreadable) return remake_record(c, lib, list, *record.unreadable);
  MO_TRY_ASSIGN(auto why, disagreement(c, record.jobs, lib, list));
  if (why) return remake_record(c, lib, list, *why);
  put_in_order(record.jobs);
  return std::move(record.jobs);
}

// ---------------------------------------------------------------- row batches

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

// ---------------------------------------------------------------- the jobs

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

 protected:
  sql::Connection& c_;

 private:
  std::string_view name_;
  int64_t was_ = 0;
};

// Freed pages are not overwritten one by one: the rows they held are in
// the other table, so zeroing them would only write the whole old index
// through the journal once more.
class QuickDelete : PragmaScope {
 public:
  explicit QuickDelete(sql::Connection& c) : PragmaScope(c, "secure_delete", "FAST", 1) {}
};

// The journal is cut back to this size whenever a step starts it over;
// left alone, it would keep the size of the largest step (or of the steps
// a long read held back from the checkpoint) until the end, on top of the
// new table.
constexpr std::string_view kJournalLimit = "4194304";  // 4 MiB

// While the new table is copied, the journal is cut back only past this
// size. A copy step's commit often writes more than the limit above (FTS5
// merges the table's segments as it grows: 3-9 MB in one commit of the
// tens at 100,000 papers), so with that limit nearly every step after a
// checkpoint would cut the file inside the store's lock, and the cut waits
// for the file system to free what the checkpoint has just synced
// (10-150 ms). The steps after the copy write little and cut the journal
// back to the limit above once.
constexpr std::string_view kCopyJournalLimit = "67108864";  // 64 MiB

class JournalLimit : PragmaScope {
 public:
  explicit JournalLimit(sql::Connection& c)
      : PragmaScope(c, "journal_size_limit", kJournalLimit, -1) {}
  // The limit for a step of the copy, until the scope ends.
  sql::SqlResult<Unit> copying() {
    return c_.exec(fmt::format("PRAGMA journal_size_limit = {}", kCopyJournalLimit));
  }
};

sql::SqlResult<Unit> expect_version(sql::Connection& c, uint32_t migration) {
  MO_TRY_ASSIGN(int64_t version, c.pragma_i64("user_version"));
  if (version + 1 == migration) return Unit{};
  return fail(sql::SqlError{SQLITE_ERROR, fmt::format("the library is at version {} and the work "
                                                      "left is migration {}",
                                                      version, migration)});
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

using Step = DeferredStep;

// Where the calling thread's clocks stand: the wall clock, its processor
// time, and the time it has spent ready to run but waiting for a processor
// (the kernel's run-queue delay; none where the kernel does not tell it).
struct ThreadMark {
  std::chrono::steady_clock::time_point wall;
  std::chrono::nanoseconds cpu{0};
  std::optional<std::chrono::nanoseconds> queued;

  static ThreadMark now() {
    ThreadMark m;
    m.wall = std::chrono::steady_clock::now();
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0)
      m.cpu = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    // "<on a processor> <waiting for one> <time slices>", in nanoseconds.
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return m;
    char buf[96];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return m;
    const std::string_view text(buf, static_cast<size_t>(n));
    const size_t first = text.find(' ');
    if (first == std::string_view::npos) return m;
    const size_t second = text.find(' ', first + 1);
    if (second == std::string_view::npos) return m;
    if (auto v = text::parse_i64_strict(text.substr(first + 1, second - first - 1)); v && *v >= 0)
      m.queued = std::chrono::nanoseconds(*v);
    return m;
  }
};

// The part of the time from `a` to `b` the thread did its own work in (ran,
// or waited for the disk): the wall time less its waits for a processor,
// and at least the processor time it used (the kernel's waits are timed by
// each processor's own clock, which may be a little off the wall clock
// when the thread moves between processors); where the kernel does not
// tell its waits, the processor time alone.
std::chrono::microseconds busy_between(const ThreadMark& a, const ThreadMark& b) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const auto wall = duration_cast<microseconds>(b.wall - a.wall);
  const auto cpu = duration_cast<microseconds>(b.cpu - a.cpu);
  auto busy = cpu;
  if (a.queued && b.queued)
    busy = std::max(busy, wall - duration_cast<microseconds>(*b.queued - *a.queued));
  return std::clamp(busy, microseconds(0), wall);
}

// A step's watch for writes waiting for the store: once the step has
// held the store for the time it was given and a write is waiting, it
// interrupts the statement running, and SQLite rolls the step's
// transaction back. Armed only while the step works: never in the
// statements that write the record and commit.
class GiveWay {
 public:
  static constexpr int kGiveWayOps = 100;

  GiveWay(sql::Connection& c, LibraryStore& store,
          std::optional<std::chrono::microseconds> after,
          std::chrono::steady_clock::time_point since)
      : store_(store),
        after_(after),
        since_(since),
        watch_(c, kGiveWayOps,
               after ? std::function<bool()>([this] { return due(); }) : std::function<bool()>()) {}

  void arm(bool on) { armed_ = on && after_.has_value(); }
  bool gave_way() const { return gave_way_; }

 private:
  bool due() {
    if (!armed_ || store_.writers_waiting() == 0) return false;
    if (std::chrono::steady_clock::now() - since_ < *after_) return false;
    // Once: the statement stops at this answer, and the rollback after it
    // runs on.
    gave_way_ = true;
    armed_ = false;
    return true;
  }

  LibraryStore& store_;
  std::optional<std::chrono::microseconds> after_;
  std::chrono::steady_clock::time_point since_;
  bool armed_ = false;
  bool gave_way_ = false;
  sql::InterruptWhen watch_;  // last: it calls due() until it goes
};

sql::SqlResult<Unit> step_locked(sql::Connection& c, JournalLimit& limit, GiveWay& give_way,
                                 int64_t budget, int64_t merge_budget,
                                 std::span<const Migration> list, bool& copy_end, Step& out) {
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  test_hook(kHookDeferredBegin);
  // The record is read (and checked) whole; the work after it may give way.
  MO_TRY_ASSIGN(std::vector<DeferredJob> jobs, checked_record(c, list));
  give_way.arm(true);
  // The reserve is kept while the new table is built, and given back once
  // it is not (the work done, stopped, or past the copy).
  const std::string reserve = reserve_path(c);
  if (!jobs.empty() && builds_new_table(jobs.front())) {
    MO_TRY_ASSIGN(bool kept, keep_reserve(reserve));
    if (!kept)
      return fail(sql::SqlError{SQLITE_FULL, "no room for the search index update's reserve"});
  } else {
    give_back_reserve(reserve);
  }
  // A record made again above is kept, even when nothing is left to do.
  auto keep_record = [&]() -> sql::SqlResult<Unit> {
    give_way.arm(false);
    if (give_way.gave_way()) return fail(sql::SqlError{SQLITE_INTERRUPT, "gave way to a write"});
    return tx.commit();
  };
  if (jobs.empty()) {
    out.state = Step::State::Done;
    return keep_record();
  }
  DeferredJob& job = jobs.front();
  out.work = job.work;
  out.stage = job.stage;
  if (job.stage == Stage::Stopped) {
    out.state = Step::State::Stopped;
    return keep_record();
  }
  budget = std::max<int64_t>(budget, 1);
  merge_budget = std::max<int64_t>(merge_budget, 1);
  if (job.work == LaterWork::FullText && job.stage == Stage::Copy) MO_TRY(limit.copying());
  bool ended = false;
  switch (job.work) {
    case LaterWork::Whole: {
      MO_TRY_ASSIGN(ended, whole_step(c, job, list));
      break;
    }
    case LaterWork::Categories: {
      MO_TRY_ASSIGN(ended, categories_step(c, job, budget, out));
      break;
    }
    case LaterWork::RowMap: {
      MO_TRY_ASSIGN(ended, map_step(c, job, budget, out));
      break;
    }
    case LaterWork::FullText: {
      MO_TRY_ASSIGN(ended, full_text_step(c, job, budget, merge_budget, out, copy_end));
      break;
    }
    case LaterWork::None: ended = true; break;
  }
  // An interrupted statement's transaction is gone, whatever the step made
  // of its error: nothing of it may be written.
  give_way.arm(false);
  if (give_way.gave_way()) return fail(sql::SqlError{SQLITE_INTERRUPT, "gave way to a write"});
  if (ended) jobs.erase(jobs.begin());
  MO_TRY(write_record(c, jobs));
  if (ended) test_hook(kHookDeferredEnd);
  MO_TRY(tx.commit());
  out.state = jobs.empty() ? Step::State::Done : Step::State::Working;
  return Unit{};
}

// The old table's rows past the copy's last: those saves wrote after the
// copy found nothing left (a save's rows take rowids above every row
// there, the row map handing them out once each).
sql::SqlResult<int64_t> rows_came_since(sql::Connection& c, const DeferredJob& job) {
  const std::optional<int64_t> from = first_after(job.after);
  if (!from) return 0;
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM paper_fts WHERE rowid >= ?1"));
  MO_TRY(st.bind(1, *from));
  MO_TRY(st.step());
  return st.get_i64(0);
}

// Both tables' rows, counted in one read transaction (one snapshot of
// both) on a reading connection: a save goes on meanwhile. The old
// table's leave out the rows saves wrote past the copy's last (the swap
// copies them in its own transaction), so that saves coming without a
// pause do not keep the copy from ending; a row the old table's sizes
// count and its rows do not still tells. None when the copy is not at its
// end any more.
StoreResult<std::optional<std::pair<int64_t, int64_t>>> count_both(LibraryStore& store) {
  using Counts = std::optional<std::pair<int64_t, int64_t>>;
  return store.read([](sql::Connection& c) -> StoreResult<Counts> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY_ASSIGN(Record record, read_record(c));
    if (record.unreadable || record.jobs.empty()) return Counts();
    const DeferredJob& job = record.jobs.front();
    if (job.work != LaterWork::FullText || job.stage != Stage::Copy) return Counts();
    MO_TRY_ASSIGN(int64_t came, rows_came_since(c, job));
    MO_TRY_ASSIGN(int64_t total, count_of(c, "paper_fts_docsize"));
    MO_TRY_ASSIGN(int64_t built, count_of(c, "paper_fts_next_docsize"));
    test_hook(kHookDeferredCount);
    MO_TRY(tx.commit());
    return Counts(std::pair(total - came, built));
  });
}

// The stage after the copy, from counts taken after it found nothing left
// to copy. Writes since leave the verdict as it was: a save's rows come
// past the copy's last, which the count left out and the swap copies; a
// removal deletes the paper's rows from both tables alike (from the new
// one through the trigger on the row map, and every row up to the copy's
// last is in both), which keeps their difference.
sql::SqlResult<Unit> move_past_copy(sql::Connection& c, int64_t total, int64_t built) {
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable || record.jobs.empty()) return Unit{};
  DeferredJob& job = record.jobs.front();
  if (job.work != LaterWork::FullText || job.stage != Stage::Copy) return Unit{};
  end_copy(job, total, built);
  MO_TRY(write_record(c, record.jobs));
  return tx.commit();
}

}  // namespace

std::string_view deferred_step_kind(const DeferredStep& step) {
  switch (step.work) {
    case LaterWork::Whole: return "migration";
    case LaterWork::Categories: return "categories";
    case LaterWork::RowMap: return "row map";
    case LaterWork::FullText:
      switch (step.stage) {
        case Stage::Start: return "new table";
        case Stage::Copy: return step.merged ? "merge" : "copy";
        case Stage::Swap: return "swap";
        case Stage::DropOld: return "old table emptied";
        default: return "half-built table emptied";
      }
    default: return "other";
  }
}

namespace {
sql::SqlResult<std::vector<DeferredJob>> planned_jobs(sql::Connection& c,
                                                      std::span<const Migration> list);
}  // namespace

StoreResult<std::vector<DeferredJob>> read_deferred_work(LibraryStore& store,
                                                         std::span<const Migration> list) {
  return store.with([&](sql::Connection& c) -> StoreResult<std::vector<DeferredJob>> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY_ASSIGN(std::vector<DeferredJob> jobs, planned_jobs(c, list));
    MO_TRY(tx.commit());
    return jobs;
  });
}

void deferred_work_give_back_reserve(LibraryStore& store) {
  give_back_reserve(store.with([](sql::Connection& c) { return reserve_path(c); }));
}

StoreResult<DeferredStep> deferred_work_step(
    LibraryStore& store, int64_t budget, std::span<const Migration> list,
    std::optional<int64_t> merge_budget, std::optional<std::chrono::microseconds> give_way_after) {
  ThreadMark t0;
  bool copy_end = false;
  auto step = store.with([&](sql::Connection& c) -> StoreResult<Step> {
    t0 = ThreadMark::now();
    JournalLimit limit(c);
    GiveWay give_way(c, store, give_way_after, t0.wall);
    Step out;
    auto done = step_locked(c, limit, give_way, budget, merge_budget.value_or(budget), list,
                            copy_end, out);
    if (!done) {
      // Whatever error the interrupted statement left, SQLite or the
      // step's own guard rolled the step back.
      if (give_way.gave_way()) {
        out.state = Step::State::GaveWay;
        out.rows = 0;
        out.bytes = 0;
        return out;
      }
      if (is_full(done.error())) {
        Step full;
        full.state = Step::State::NoRoom;
        return full;
      }
      return fail(StoreError(done.error()));
    }
    return out;
  });
  if (!step) return step;
  const ThreadMark t1 = ThreadMark::now();
  step->held = std::chrono::duration_cast<std::chrono::microseconds>(t1.wall - t0.wall);
  step->busy = busy_between(t0, t1);
  if (copy_end && step->state == Step::State::Working) {
    // The copy found nothing left: both tables are counted outside the
    // lock (every row of their sizes is read, some 200 ms at 100,000
    // papers), and the stage moves in a second, short hold.
    test_hook(kHookDeferredCopied);
    MO_TRY_ASSIGN(auto counts, count_both(store));
    if (counts) {
      ThreadMark t2;
      auto moved = store.with([&](sql::Connection& c) -> StoreResult<Unit> {
        t2 = ThreadMark::now();
        auto done = move_past_copy(c, counts->first, counts->second);
        if (!done) {
          if (is_full(done.error())) {
            step->state = Step::State::NoRoom;
            return Unit{};
          }
          return fail(StoreError(done.error()));
        }
        return Unit{};
      });
      if (!moved) return fail(moved.error());
      const ThreadMark t3 = ThreadMark::now();
      step->held += std::chrono::duration_cast<std::chrono::microseconds>(t3.wall - t2.wall);
      step->busy += busy_between(t2, t3);
    }
  }
  if (step->state == Step::State::Working || step->state == Step::State::Done) {
    // The journal is written back into the file after each step, so that it
    // holds a step or two rather than the whole new index; outside the
    // store's lock, so that saves go on meanwhile.
    test_hook(step->state == Step::State::Done ? kHookDeferredLastCheckpoint
                                               : kHookDeferredCheckpoint);
    static_cast<void>(store.checkpoint());
  }
  return step;
}

StoreResult<DeferredRoom> deferred_work_room(LibraryStore& store) {
  // An estimate, read on a reading connection: it holds up no save.
  return store.read([](sql::Connection& c) -> StoreResult<DeferredRoom> {
    DeferredRoom room;
    MO_TRY_ASSIGN(Record record, read_record(c));
    if (record.unreadable || record.jobs.empty()) return room;
    const DeferredJob& job = record.jobs.front();
    // Only the new full-text table takes room worth a look: mapping rows,
    // the categories and an index over the papers write little, and
    // emptying a table gives room back.
    if (!builds_new_table(job)) return room;
    MO_TRY_ASSIGN(int64_t page_size, c.pragma_i64("page_size"));
    MO_TRY_ASSIGN(int64_t pages, c.pragma_i64("page_count"));
    MO_TRY_ASSIGN(int64_t free_pages, c.pragma_i64("freelist_count"));
    // How far the copy is, by rowid: counting the rows of a large library
    // reads every one of them, while the ends are a look-up each.
    MO_TRY_ASSIGN(auto first, opt_i64(c, "SELECT min(id) FROM paper_fts_docsize"));
    MO_TRY_ASSIGN(auto last, opt_i64(c, "SELECT max(id) FROM paper_fts_docsize"));
    double done = 1.0;
    if (first && last) {
      const double span = double(*last) - double(*first) + 1.0;
      const double copied =
          job.stage == Stage::Copy && job.after ? double(*job.after) - double(*first) + 1.0 : 0.0;
      done = std::clamp(copied / span, 0.0, 1.0);
    }
    // The pages in use hold the old table (most of a library) and the part
    // of the new one built so far; what is left of the new one follows.
    const double used = double(pages - free_pages) * double(page_size);
    MO_TRY_ASSIGN(auto prefixed, opt_i64(c, "SELECT count(*) FROM sqlite_master WHERE name = "
                                            "'paper_fts' AND sql LIKE '%prefix%'"));
    const double growth = prefixed.value_or(0) > 0 ? kNewTableGrowth : kNewTableGrowthNoPrefix;
    const double old_bytes = used / (1.0 + growth * done);
    const auto rest = static_cast<int64_t>(old_bytes * growth * (1.0 - done));
    room.writes = rest + kRoomMargin;
    room.needed = std::max<int64_t>(0, room.writes - free_pages * page_size);
    const std::string file = c.filename();
    if (file.empty()) {
      room.available = room.needed;
      return room;
    }
    struct statvfs fs{};
    const std::string dir = std::filesystem::path(file).parent_path().string();
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0)
      return fail(StoreError::io(errno_text(errno)));
    // The reserve is room the work has already.
    room.available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) +
                     reserve_bytes(reserve_path(c));
    return room;
  });
}

StoreResult<Unit> deferred_work_make_room(LibraryStore& store) {
  // The reserve goes first, and the journal is written back into the room
  // it leaves, so that the drop below can start the journal over rather
  // than add to it.
  give_back_reserve(store.with([](sql::Connection& c) { return reserve_path(c); }));
  static_cast<void>(store.checkpoint());
  auto dropped = store.with([](sql::Connection& c) -> StoreResult<bool> {
    MO_TRY_ASSIGN(Record record, read_record(c));
    if (record.unreadable) return false;  // the next step makes it again
    DeferredJob* job = job_doing(record.jobs, LaterWork::FullText);
    if (!job || job->stage != Stage::Copy) return false;
    QuickDelete quick(c);
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(c.exec("DROP TRIGGER IF EXISTS paper_fts_next_forget;\n"
                  "DROP TABLE IF EXISTS paper_fts_next;"));
    job->stage = Stage::Start;
    job->after.reset();
    MO_TRY(write_record(c, record.jobs));
    MO_TRY(tx.commit());
    return true;
  });
  if (!dropped) return fail(dropped.error());
  if (*dropped) static_cast<void>(store.checkpoint());
  return Unit{};
}

sql::SqlResult<Unit> note_later_work(sql::Connection& c, const Migration& m) {
  std::string_view table;
  if (m.later == LaterWork::RowMap) table = "paper_fts_docsize";
  else if (m.later == LaterWork::Categories) table = "papers";
  else return Unit{};
  // One look-up at each end of the ids; min() and max() in one query would
  // scan the whole table.
  MO_TRY_ASSIGN(auto first, opt_i64(c, fmt::format("SELECT min(id) FROM {}", table)));
  MO_TRY_ASSIGN(auto last, opt_i64(c, fmt::format("SELECT max(id) FROM {}", table)));
  if (!first || !last) return Unit{};
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable || job_of(record.jobs, m.version)) return Unit{};
  DeferredJob job;
  job.migration = m.version;
  job.work = m.later;
  if (*first != kLowest) job.after = *first - 1;
  job.last = *last;
  record.jobs.push_back(std::move(job));
  put_in_order(record.jobs);
  return write_record(c, record.jobs);
}

namespace {

// The work left, planned from the record and the library (see
// plan_deferred_work), in the caller's transaction.
sql::SqlResult<std::vector<DeferredJob>> planned_jobs(sql::Connection& c,
                                                      std::span<const Migration> list) {
  MO_TRY_ASSIGN(Record record, read_record(c));
  MO_TRY_ASSIGN(LibraryState lib, library_state(c));
  if (record.unreadable) {
    MO_TRY_ASSIGN(auto jobs, remake_record(c, lib, list, *record.unreadable));
    if (jobs.empty() || !builds_new_table(jobs.front())) give_back_reserve(reserve_path(c));
    return jobs;
  }
  std::vector<DeferredJob>& jobs = record.jobs;
  const std::string before = record_text(jobs);
  const int64_t version = lib.version;

  // The marks an earlier version kept, read once and carried over.
  for (auto [key, work] : {std::pair(kKeyOldFtsUnmapped, LaterWork::RowMap),
                           std::pair(kKeyOldCategoriesUnfilled, LaterWork::Categories)}) {
    MO_TRY_ASSIGN(std::optional<std::string> mark, kv_get(c, key));
    if (!mark) continue;
    const Migration* m = migration_doing(list, work);
    const auto range = old_range(*mark);
    if (m && range && !job_of(jobs, m->version)) {
      DeferredJob job;
      job.migration = m->version;
      job.work = work;
      job.after = range->first;
      job.last = range->second;
      jobs.push_back(std::move(job));
    }
    MO_TRY(kv_delete(c, key));
  }

  const bool half_built = lib.next;
  for (const Migration& m : list) {
    if (m.version <= version || !runs_after_opening(m) || job_of(jobs, m.version)) continue;
    DeferredJob job;
    job.migration = m.version;
    job.work = m.later;
    if (m.later == LaterWork::FullText && half_built) {
      // An earlier version's build, by rowid: it goes on from its last row.
      job.stage = Stage::Copy;
      MO_TRY_ASSIGN(job.after, opt_i64(c, "SELECT max(id) FROM paper_fts_next_docsize"));
    }
    jobs.push_back(std::move(job));
  }
  clear_half_built_table(jobs, lib, list);
  put_in_order(jobs);
  MO_TRY_ASSIGN(auto why, disagreement(c, jobs, lib, list));
  if (why) {
    MO_TRY_ASSIGN(jobs, remake_record(c, lib, list, *why));
  } else if (record_text(jobs) != before) {
    MO_TRY(write_record(c, jobs));
  }
  // A reserve a kill left behind goes when no new table is being built.
  if (jobs.empty() || !builds_new_table(jobs.front())) give_back_reserve(reserve_path(c));
  return std::move(jobs);
}

}  // namespace

sql::SqlResult<Unit> plan_deferred_work(sql::Connection& c, std::span<const Migration> list) {
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  MO_TRY(planned_jobs(c, list));
  return tx.commit();
}

sql::SqlResult<std::optional<UnmappedRows>> unmapped_rows(sql::Connection& c) {
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable) return std::optional(UnmappedRows{kLowest, kHighest});
  DeferredJob* map = job_doing(record.jobs, LaterWork::RowMap);
  if (!map) return std::optional<UnmappedRows>();
  const std::optional<int64_t> from = first_after(map->after);
  if (!from || *from > map->last) return std::optional<UnmappedRows>();
  return std::optional(UnmappedRows{*from, map->last});
}

sql::SqlResult<bool> forget_unmapped_rows_of(sql::Connection& c, int64_t paper_id) {
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable) return false;
  DeferredJob* map = job_doing(record.jobs, LaterWork::RowMap);
  if (!map) return true;
  if (std::binary_search(map->forget.begin(), map->forget.end(), paper_id)) return true;
  if (map->forget.size() >= kMostForgotten) return false;
  map->forget.insert(std::upper_bound(map->forget.begin(), map->forget.end(), paper_id), paper_id);
  MO_TRY(write_record(c, record.jobs));
  return true;
}

}  // namespace mo::store
