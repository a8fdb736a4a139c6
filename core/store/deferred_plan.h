// The work an upgrade leaves, held against the library: what its tables
// show of it, whether the record fits them, the record made again from them
// when it does not, and the planning (plan_deferred_work) that carries an
// earlier version's marks into the record. Inside the store's deferred work only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/deferred_record.h"

namespace mo::store::deferred {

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

sql::SqlResult<LibraryState> library_state(sql::Connection& c);

// Whether a row of the full-text table lies in [from, through] (its own
// rows, as the copy and the row map read them).
sql::SqlResult<bool> has_row_in(sql::Connection& c, int64_t from, int64_t through);

// The record, checked against the library and made again from it when it
// cannot be read or does not fit (once, with a line in the log); in the
// caller's transaction. The jobs in the order they run.
sql::SqlResult<std::vector<DeferredJob>> checked_record(sql::Connection& c,
                                                        std::span<const Migration> list);

}  // namespace mo::store::deferred
