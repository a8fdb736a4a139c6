#include "core/store/deferred_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/store/deferred_room.h"
#include "core/store/kv.h"

namespace mo::store {
namespace deferred {

namespace {

using Stage = DeferredJob::Stage;

// The marks an earlier version of the program kept for the row map's and
// the categories' work: "<after> <last>".
constexpr std::string_view kKeyOldFtsUnmapped = "store.fts_unmapped";
constexpr std::string_view kKeyOldCategoriesUnfilled = "store.categories_unfilled";

// An earlier version's "<after> <last>" mark.
std::optional<std::pair<int64_t, int64_t>> old_range(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto after = text::parse_i64_strict(text.substr(0, space));
  auto last = text::parse_i64_strict(text.substr(space + 1));
  if (!after || !last) return std::nullopt;
  return std::pair(*after, *last);
}

}  // namespace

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

namespace {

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

}  // namespace deferred

StoreResult<std::vector<DeferredJob>> plan_deferred_work(LibraryStore& store,
                                                         std::span<const Migration> list) {
  using namespace deferred;
  return store.with([&](sql::Connection& c) -> StoreResult<std::vector<DeferredJob>> {
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY_ASSIGN(std::vector<DeferredJob> jobs, planned_jobs(c, list));
    MO_TRY(tx.commit());
    return jobs;
  });
}

sql::SqlResult<Unit> plan_deferred_work(sql::Connection& c, std::span<const Migration> list) {
  using namespace deferred;
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  MO_TRY(planned_jobs(c, list));
  return tx.commit();
}

sql::SqlResult<Unit> note_later_work(sql::Connection& c, const Migration& m) {
  using namespace deferred;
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

}  // namespace mo::store
