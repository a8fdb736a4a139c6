// The record of the work an upgrade leaves ("store.deferred_work"): its
// text, reading it whatever the kv table holds, writing it, and the order
// its jobs run in. Inside the store's deferred work only (deferred_work.h
// is its face).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/deferred_work.h"

namespace mo::store::deferred {

inline constexpr std::string_view kWorkTexts[] = {"none", "whole", "full_text", "row_map",
                                                  "categories"};
inline constexpr std::string_view kStageTexts[] = {"start",   "copy",    "swap",  "drop_old",
                                                   "discard", "give_up", "clear", "stopped"};

// Builds of the new table that may count otherwise than the old one before
// the job gives up: one disagreement may come from a change that slipped
// past the copy (an older program writing meanwhile); a second means the old
// table itself does not count the rows it holds.
inline constexpr int64_t kMaxBuilds = 2;

// The most a record may hold: the few jobs, and the papers the row map is
// told to forget. Past that it is no record this program wrote: a step
// reads and writes the record whole, so its size would be every step's
// cost. (A removal that would tell the map of one paper more leaves that
// paper's rows to the map's own rule instead: forget_unmapped_rows_of.)
inline constexpr size_t kMostForgotten = 1000;
inline constexpr int64_t kMostRecordBytes = int64_t{64} << 10;

inline constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
inline constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

// The record as stored, or the reason it cannot be read.
using Record = DeferredWorkRecord;

// Whatever the kv table holds under the record's key (a value of any type,
// of any size) is read as a record or as the reason it is none; the jobs as
// stored, in the stored order.
sql::SqlResult<Record> read_record(sql::Connection& c);
// The record for `jobs`; none is left once no job is.
sql::SqlResult<Unit> write_record(sql::Connection& c, const std::vector<DeferredJob>& jobs);
// The record's text for `jobs` (compact JSON, the jobs in their order).
std::string record_text(const std::vector<DeferredJob>& jobs);

// The order the jobs run in (see deferred_work.h): migrations run whole, the
// categories, the row map, the full-text rebuild; a migration after the
// rebuild's keeps its place after it.
void put_in_order(std::vector<DeferredJob>& jobs);

DeferredJob* job_of(std::vector<DeferredJob>& jobs, uint32_t migration);
DeferredJob* job_doing(std::vector<DeferredJob>& jobs, LaterWork work);
const Migration* migration_doing(std::span<const Migration> list, LaterWork work);

// The first integer column of the first row `q` gives; none without a row
// or for NULL.
sql::SqlResult<std::optional<int64_t>> opt_i64(sql::Connection& c, std::string_view q);
// The first id after `after` (the lowest of all when nothing is done), or
// none when nothing can follow it.
std::optional<int64_t> first_after(const std::optional<int64_t>& after);

}  // namespace mo::store::deferred
