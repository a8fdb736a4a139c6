// The jobs of the work an upgrade leaves, one bounded piece each: a
// migration run whole, the categories, the row map and the stages of the
// full-text rebuild. Each runs in the step's transaction, under the store's
// lock (deferred_work.cpp). Inside the store's deferred work only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/store/deferred_work.h"

namespace mo::store::deferred {

// A connection's pragma set to `value` while the scope lives, and put back
// as it was after.
class PragmaScope {
 public:
  PragmaScope(sql::Connection& c, std::string_view name, std::string_view value, int64_t fallback);
  ~PragmaScope();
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

// A migration run whole. True: the job has ended.
sql::SqlResult<bool> whole_step(sql::Connection& c, const DeferredJob& job,
                                std::span<const Migration> list);
// The papers' listed categories, within the budget. True when none is left.
sql::SqlResult<bool> categories_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                                     DeferredStep& out);
// The row map, within the budget. True when none is left.
sql::SqlResult<bool> map_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                              DeferredStep& out);
// One stage of the full-text rebuild. True when the job has ended.
// `copy_end`: the copy found nothing left, and both tables are to be
// counted (outside the lock) before the stage moves on (end_copy).
sql::SqlResult<bool> full_text_step(sql::Connection& c, DeferredJob& job, int64_t budget,
                                    int64_t merge_budget, DeferredStep& out, bool& copy_end);

// The copy is whole: the stage that follows, from both tables' counts.
void end_copy(DeferredJob& job, int64_t total, int64_t built);

}  // namespace mo::store::deferred
