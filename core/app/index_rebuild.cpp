#include "core/app/index_rebuild.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/base/log.h"
#include "core/store/kv.h"
#include "core/store/papers.h"

namespace mo::app {

namespace {

// Rows per step: a step aims at about this long, so that a save waiting for
// the store's lock waits little.
constexpr int64_t kStepTargetMs = 40;
constexpr int64_t kMinRows = 16;
constexpr int64_t kMaxRows = 4096;
// A room check every so many steps, besides the one before the first.
constexpr int64_t kRoomCheckEvery = 64;

int64_t megabytes(int64_t bytes) { return (std::max<int64_t>(bytes, 0) + (1 << 20) - 1) >> 20; }

// This thread's work goes behind the window's and the searches' for CPU.
void lower_priority() {
  static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10));
}

// Gives way to searches running now, for at most kRebuildYieldLimit.
bool yield_to_reads(store::LibraryStore& store, Clock& clock, std::stop_token stop) {
  constexpr Millis kLook{2};
  for (Millis waited{0}; store.reads_running() > 0 && waited < kRebuildYieldLimit;
       waited += kLook) {
    if (!clock.sleep_for(kLook, stop)) return false;
  }
  return !stop.stop_requested();
}

// Rows for the next step, from the last one's: toward kStepTargetMs.
int64_t next_rows(int64_t rows, int64_t ms) {
  return std::clamp<int64_t>(ms > 0 ? rows * kStepTargetMs / ms : rows * 2, kMinRows, kMaxRows);
}

// Runs `step`, and says how long it took in `ms`.
template <class Step>
auto timed(Step&& step, int64_t& ms) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = step();
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
           .count();
  return out;
}

// The listed categories of the papers an upgrade brought along, worked out
// in steps that give way to searches. A failure is logged and ends it: the
// listing reads them from the records meanwhile. False when stopped.
bool fill_categories(store::LibraryStore& store, Clock& clock, std::stop_token stop) {
  int64_t rows = 256;
  for (;;) {
    if (!yield_to_reads(store, clock, stop)) return false;
    int64_t ms = 0;
    auto more = timed([&] { return store::fill_paper_categories_step(store, rows); }, ms);
    if (!more) {
      logf("the papers' categories were not worked out: {}", more.error().display());
      return true;
    }
    if (!*more) return true;
    rows = next_rows(rows, ms);
    if (!clock.sleep_for(kRebuildPause, stop)) return false;
  }
}

RebuildRun no_room(store::LibraryStore& store, const store::FtsRebuildRoom& room, int64_t steps) {
  if (auto dropped = store::fts_rebuild_discard(store); !dropped)
    logf("the half-built search index could not be dropped: {}", dropped.error().display());
  return RebuildRun{RebuildRun::Outcome::NoRoom, room, {}, steps};
}

RebuildRun failed(const store::StoreError& e, int64_t steps) {
  return RebuildRun{RebuildRun::Outcome::Failed, {}, e.display(), steps};
}

}  // namespace

RebuildRun run_index_rebuild(store::LibraryStore& store, Clock& clock, std::stop_token stop) {
  using State = store::FtsRebuildProgress::State;
  int64_t rows = 256;
  int64_t steps = 0;
  // While the steps before the new table run the room check passes; it is
  // made again before the new table is started.
  bool preparing = false;
  for (;;) {
    if (preparing || steps % kRoomCheckEvery == 0) {
      auto room = store::fts_rebuild_room(store);
      if (!room) return failed(room.error(), steps);
      if (!room->enough()) return no_room(store, *room, steps);
    }
    if (!yield_to_reads(store, clock, stop)) return RebuildRun{RebuildRun::Outcome::Stopped, {}, {}, steps};
    int64_t ms = 0;
    auto step = timed([&] { return store::fts_rebuild_step(store, rows); }, ms);
    ++steps;
    if (!step) return failed(step.error(), steps);
    if (step->state == State::Done) return RebuildRun{RebuildRun::Outcome::Done, {}, {}, steps};
    preparing = step->state == State::Preparing;
    if (step->state == State::NoRoom) {
      // The disk filled up under the step; what the check saw is all there is to say.
      store::FtsRebuildRoom room = store::fts_rebuild_room(store).value_or(store::FtsRebuildRoom{});
      room.needed = std::max(room.needed, room.available + 1);
      return no_room(store, room, steps);
    }
    rows = next_rows(rows, ms);
    if (!clock.sleep_for(kRebuildPause, stop)) return RebuildRun{RebuildRun::Outcome::Stopped, {}, {}, steps};
  }
}

Notice rebuild_room_notice(const store::FtsRebuildRoom& room) {
  return notice_new(
      "Search index update waits for disk space",
      fmt::format("Search works as before. Its update needs about {} MB more free space on the "
                  "disk that holds the library.",
                  megabytes(room.needed - room.available)));
}

void index_rebuild_task(Core& core, std::stop_token stop) {
  auto pending = store::fts_rebuild_pending(*core.store);
  const bool rebuild = !pending || *pending;
  if (!rebuild) {
    // A half-built table that an older version of the program left behind
    // when it rebuilt the index its own way.
    static_cast<void>(store::fts_rebuild_discard(*core.store));
  }
  auto unfilled = store::kv_get(*core.store, store::kKeyCategoriesUnfilled);
  const bool categories = !unfilled || unfilled->has_value();
  if (!rebuild && !categories) return;
  if (!core.clock->sleep_for(kRebuildFirstWait, stop)) return;
  lower_priority();
  if (categories && !fill_categories(*core.store, *core.clock, stop)) return;
  if (!rebuild) return;
  bool noticed = false;
  for (;;) {
    logf("updating the search index in the background");
    RebuildRun run = run_index_rebuild(*core.store, *core.clock, stop);
    Millis again = kRebuildErrorRetry;
    switch (run.outcome) {
      case RebuildRun::Outcome::Done:
        logf("the search index is up to date");
        return;
      case RebuildRun::Outcome::Stopped: return;
      case RebuildRun::Outcome::NoRoom:
        logf("the search index update waits for disk space: it needs about {} MB free beside "
             "the library and {} MB are free; search works as before",
             megabytes(run.room.needed), run.room.available >> 20);
        if (!noticed && core.notifier) core.notifier->notify(rebuild_room_notice(run.room));
        noticed = true;
        again = kRebuildRoomRetry;
        break;
      case RebuildRun::Outcome::Failed:
        logf("the search index update stopped: {}; search works as before", run.error);
        break;
    }
    if (!core.clock->sleep_for(again, stop)) return;
  }
}

}  // namespace mo::app
