/*
 * Keeps the jobs an upgrade leaves as one JSON text under a single key of the kv table, and turns
 * that text back into jobs. A read tells two failures apart: a database error is returned as an
 * error, while a value that cannot be used comes back as a Record with `unreadable` set, so the
 * caller decides what follows. Changes go through a full read, an edit in memory and a full write,
 * so a caller needs both ends in one transaction. The row map's lookups at the end work from the
 * same record.
 */
#include "core/store/deferred_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/store/kv.h"

namespace mo::store {
namespace deferred {

namespace {

// Unknown keys are skipped and absent ones leave the field at its default; only the migration must
// be there. One bad value refuses the whole text, so no partial list of jobs gets out.
json::JResult<std::vector<DeferredJob>> parse_record(std::string_view text) {
  json::Reader r(text);
  std::vector<DeferredJob> jobs;
  // The position of a text in its table is the enum's value, and record_text indexes the same
  // tables the other way. Reordering a table or its enum alone would change what stored records
  // mean.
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
        // Checked before the cast to 32 bits: 4294967297 would otherwise become 1 and name another
        // migration.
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
          // Looked at only once a further element is known to follow, so a list of exactly
          // kMostForgotten ids passes. Repeated ids count too, as they are removed only after the
          // loop.
          if (j.forget.size() == kMostForgotten)
            return fail(r.error_here(
                fmt::format("it names more than {} papers to forget", kMostForgotten)));
          MO_TRY_ASSIGN(int64_t v, r.read_i64());
          j.forget.push_back(v);
        }
        // forget_unmapped_rows_of searches this list by halves, which needs it sorted.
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

const char* value_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a number";
    case SQLITE_BLOB: return "a blob";
    case SQLITE_NULL: return "null";
    default: return "text";
  }
}

}  // namespace

// Keys are written in a fixed order, so equal jobs give equal text; planned_jobs compares two such
// texts to see whether a write is needed.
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

// No row means no work is left, the counterpart of write_record deleting the key for an empty
// list.
sql::SqlResult<Record> read_record(sql::Connection& c) {
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT value FROM kv WHERE key = ?1"));
  MO_TRY(st.bind(1, kKeyDeferredWork));
  MO_TRY_ASSIGN(bool row, st.step());
  Record out;
  if (!row) return out;
  // The type is asked for first: sqlite3_column_bytes may convert a number to text, after which
  // the column's type is no longer defined.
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

// Jobs past the first full-text migration wait for it, whatever their work. With categories at 4,
// the row map at 3, the rebuild at 5 and a whole migration at 6, the order is 4, 3, 5, 6. Without
// a rebuild the limit stays at the highest number and holds nothing back.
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

// The pointer is into the vector, so adding or sorting jobs makes it stale.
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

// None covers both no row and a NULL: max(id) over an empty table gives one row holding NULL,
// while a LIMIT 1 query gives no row.
sql::SqlResult<std::optional<int64_t>> opt_i64(sql::Connection& c, std::string_view q) {
  MO_TRY_ASSIGN(auto st, c.prepare(q));
  MO_TRY_ASSIGN(bool row, st.step());
  if (!row || st.column_is_null(0)) return std::optional<int64_t>();
  MO_TRY_ASSIGN(int64_t v, st.get_i64(0));
  return std::optional<int64_t>(v);
}

// None at kHighest, where adding one would overflow.
std::optional<int64_t> first_after(const std::optional<int64_t>& after) {
  if (!after) return kLowest;
  if (*after == kHighest) return std::nullopt;
  return *after + 1;
}

}  // namespace deferred

StoreResult<DeferredWorkRecord> read_deferred_work(LibraryStore& store) {
  using namespace deferred;
  // On a reading connection: the look holds up no save and writes nothing.
  return store.read([](sql::Connection& c) -> StoreResult<DeferredWorkRecord> {
    MO_TRY_ASSIGN(Record record, read_record(c));
    return record;
  });
}

// With `after` 100 and `last` 250 the answer is 101 to 250; with `after` 250 it is none. An
// unreadable record cannot say which rows are mapped, so every row counts as unmapped.
sql::SqlResult<std::optional<UnmappedRows>> unmapped_rows(sql::Connection& c) {
  using namespace deferred;
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable) return std::optional(UnmappedRows{kLowest, kHighest});
  DeferredJob* map = job_doing(record.jobs, LaterWork::RowMap);
  if (!map) return std::optional<UnmappedRows>();
  const std::optional<int64_t> from = first_after(map->after);
  if (!from || *from > map->last) return std::optional<UnmappedRows>();
  return std::optional(UnmappedRows{*from, map->last});
}

sql::SqlResult<Unit> forget_unmapped_rows_of(sql::Connection& c, int64_t paper_id) {
  using namespace deferred;
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable) return Unit{};
  DeferredJob* map = job_doing(record.jobs, LaterWork::RowMap);
  if (!map) return Unit{};
  if (std::binary_search(map->forget.begin(), map->forget.end(), paper_id)) return Unit{};
  // parse_record refuses a longer list, and the whole record with it.
  if (map->forget.size() >= kMostForgotten) return Unit{};
  // Inserted in its place to keep the order: 7 into 3, 9 gives 3, 7, 9.
  map->forget.insert(std::upper_bound(map->forget.begin(), map->forget.end(), paper_id), paper_id);
  return write_record(c, record.jobs);
}

}  // namespace mo::store
