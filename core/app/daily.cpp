#include "core/app/daily.h"

#include "core/app/readiness.h"
#include "core/base/text.h"
#include "core/store/kv.h"
#include "core/store/papers.h"

namespace mo::app {

int64_t read_daily_last(store::LibraryStore& store) {
  return store::kv_get_i64(store, store::kKeyDailyLast).value_or(0);
}

bool daily_pass_due(int64_t now, int64_t last) {
  return text::sat_sub(now, last) >= kDailyIntervalSecs;
}

bool daily_check(Core& core, std::stop_token stop) {
  int64_t now = core.clock->unix_now();
  if (!daily_pass_due(now, read_daily_last(*core.store))) return false;
  if (!core.offline_ops || !can_sync(core)) return false;
  offline::OfflineOps& ops = *core.offline_ops;
  if (auto ids = store::list_ready_paper_ids(*core.store)) {
    for (int64_t id : *ids) {
      if (stop.stop_requested()) break;
      auto checked = ops.check_freshness(id, stop);
      // Signed out: the rest would fail alike; they wait for the next pass.
      if (!checked && checked.error().is_signed_out()) break;
    }
  }
  // A pass the program's stop cut short records nothing and queues nothing:
  // the papers it did not reach are checked at the next start, not a day
  // later. (A lost session still ends the pass as done.)
  if (stop.stop_requested()) return false;
  static_cast<void>(ops.queue_kept_projects());
  static_cast<void>(store::kv_set(*core.store, store::kKeyDailyLast, std::to_string(now)));
  core.job_wake.notify_one();
  return true;
}

void daily_refresh_task(Core& core, std::stop_token stop) {
  if (!core.clock->sleep_for(kDailyFirstWait, stop)) return;
  do {
    daily_check(core, stop);
  } while (core.clock->sleep_for(kDailyCheckPeriod, stop));
}

}  // namespace mo::app
