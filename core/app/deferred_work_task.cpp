#include "core/app/deferred_work_task.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/log.h"

namespace mo::app {

namespace {

using Stage = store::DeferredJob::Stage;
using State = store::DeferredStep::State;

// How long a step aims to hold the store, counting its own time; and the
// most it may hold it counting its waits for a processor as well.
constexpr int64_t kStepAimMicros = 40'000;
constexpr int64_t kStepHoldMostMicros = 100'000;
// Room checks while the new full-text table is copied: every so many steps,
// besides the one before it is started.
constexpr int64_t kRoomCheckEvery = 64;

int64_t megabytes(int64_t bytes) { return (std::max<int64_t>(bytes, 0) + (1 << 20) - 1) >> 20; }

// Gives way to searches running now, for at most kDeferredYieldLimit.
bool yield_to_reads(store::LibraryStore& store, Clock& clock, std::stop_token stop) {
  constexpr Millis kLook{2};
  for (Millis waited{0}; store.reads_running() > 0 && waited < kDeferredYieldLimit;
       waited += kLook) {
    if (!clock.sleep_for(kLook, stop)) return false;
  }
  return !stop.stop_requested();
}

DeferredRun ended(DeferredRun::Outcome outcome, int64_t steps) {
  DeferredRun run;
  run.outcome = outcome;
  run.steps = steps;
  return run;
}

DeferredRun failed(const store::StoreError& e, int64_t steps) {
  DeferredRun run = ended(DeferredRun::Outcome::Failed, steps);
  run.error = e.display();
  return run;
}

}  // namespace

void StepBudget::before(const store::DeferredJob& next) {
  const auto kind = std::pair(next.work, next.stage);
  if (kind == kind_) return;
  kind_ = kind;
  bytes_ = kFirst;
  last_rate_ = 0;
  rates_.clear();
}

void StepBudget::after(const store::DeferredStep& step) {
  if (step.rows == 0 || step.bytes <= 0) return;  // nothing moved: nothing learnt
  // The rate is the step's own: its time waiting for a processor on a busy
  // machine says nothing of what its bytes cost, and counting it would make
  // many more, smaller steps, each paying a step's fixed cost (FTS5 writes
  // a segment at every commit, which later merges carry along). Only a
  // machine so busy that a step's hold would pass the most it may hold
  // makes the steps smaller.
  const double busy = double(std::max<int64_t>(step.busy.count(), 1));
  const double held = double(std::max<int64_t>(step.held.count(), 1));
  const double rate = double(step.bytes) / busy;  // bytes per microsecond of its own
  const double hold_most = double(step.bytes) * double(kStepHoldMostMicros) / held;
  const auto aim = static_cast<int64_t>(std::min(rate * double(kStepAimMicros), hold_most));
  if (aim <= bytes_) {
    // Down at once.
    bytes_ = std::max(aim, kLeast);
  } else {
    // Up to what the rate says. One quick step (on rows cheaper than those
    // that follow, or in a lucky moment) at most doubles the budget, so the
    // next step holds at most about twice the aim if its rows cost what
    // those before did; past that it takes two in a row: the slower of
    // their rates. The first step of a kind has no step before it: its
    // rate, from a step too short to time well, is trusted only kGrowth
    // times as far. A cautious budget goes only as far as the slowest of
    // its last steps says.
    const double alone = std::min(rate * double(kStepAimMicros), hold_most);
    double up = alone;
    if (cautious_ && !rates_.empty()) {
      const double slowest = std::min(rate, *std::ranges::min_element(rates_));
      up = std::min(slowest * double(kStepAimMicros), hold_most);
    } else if (!cautious_ && last_rate_ > 0) {
      const double both = std::min(std::min(rate, last_rate_) * double(kStepAimMicros), hold_most);
      up = std::min(alone, std::max(both, double(bytes_) * 2));
    } else {
      up = std::min(alone, double(bytes_) * kGrowth);
    }
    bytes_ = std::max(bytes_, static_cast<int64_t>(up));
  }
  bytes_ = std::clamp(bytes_, kLeast, kMost);
  last_rate_ = rate;
  if (cautious_) {
    if (rates_.size() == kCautiousSteps) rates_.erase(rates_.begin());
    rates_.push_back(rate);
  }
}

void StepBudget::gave_way() {
  bytes_ = std::max(bytes_ / 2, kLeast);
  last_rate_ = 0;
}

DeferredRun run_deferred_work(store::LibraryStore& store, Clock& clock, std::stop_token stop,
                              bool full_text,
                              const std::function<void(const store::DeferredStep&)>& on_step,
                              std::span<const store::Migration> list) {
  // Whenever the run stops (the work done or given up, a failure, too
  // little room, a quit), the room kept for the new table goes back: the
  // next run keeps it again if it is still needed.
  struct GiveBack {
    store::LibraryStore& store;
    ~GiveBack() { store::deferred_work_give_back_reserve(store); }
  } give_back{store};
  // The copy's merges cost per byte what they cost: a budget of their own.
  StepBudget budget, merging(true);
  int64_t steps = 0;
  int64_t since_room_check = 0;
  int gave_way = 0;  // times in a row the step gave way to a write
  // Too little room: a half-built table is dropped, so that saves can use
  // its pages; the build starts over later.
  auto no_room = [&](store::DeferredRoom room, bool filled) {
    DeferredRun run = ended(DeferredRun::Outcome::NoRoom, steps);
    if (auto made = store::deferred_work_make_room(store); !made)
      logf("the half-built search index could not be dropped: {}", made.error().display());
    if (filled) {
      // The check had found room; what the rest writes is the best figure.
      room = store::deferred_work_room(store).value_or(room);
    }
    run.room = room;
    run.lacking = room.needed > room.available ? room.needed - room.available : room.writes;
    return run;
  };
  // The record is planned (checked against the library, mended when it
  // does not fit) once here; each step checks it again as it reads it and
  // says what comes next, so the loop looks at it no more.
  auto planned = store::plan_deferred_work(store, list);
  if (!planned) return failed(planned.error(), steps);
  store::DeferredJob next;
  if (!planned->empty()) {
    next.work = planned->front().work;
    next.stage = planned->front().stage;
  }
  for (;;) {
    if (next.work == store::LaterWork::None) return ended(DeferredRun::Outcome::Done, steps);
    if (next.stage == Stage::Stopped) return ended(DeferredRun::Outcome::GaveUp, steps);
    if (!full_text && store::works_on_full_text(next.work))
      return ended(DeferredRun::Outcome::FullText, steps);
    if (store::builds_new_table(next) &&
        (next.stage == Stage::Start || since_room_check++ % kRoomCheckEvery == 0)) {
      auto room = store::deferred_work_room(store);
      if (!room) return failed(room.error(), steps);
      if (!room->enough()) return no_room(*room, false);
    }
    if (!yield_to_reads(store, clock, stop)) return ended(DeferredRun::Outcome::Stopped, steps);
    budget.before(next);
    merging.before(next);
    auto step = store::deferred_work_step(
        store, budget.bytes(), list, merging.bytes(),
        gave_way < kDeferredMostGiveWays ? std::optional(kDeferredGiveWayAfter) : std::nullopt);
    ++steps;
    if (!step) return failed(step.error(), steps);
    if (on_step) on_step(*step);
    switch (step->state) {
      case State::Done: return ended(DeferredRun::Outcome::Done, steps);
      case State::Stopped: return ended(DeferredRun::Outcome::GaveUp, steps);
      case State::NoRoom:
        // The disk filled up under the step, which was rolled back.
        return no_room({}, true);
      case State::GaveWay:
        ++gave_way;
        (step->merged ? merging : budget).gave_way();
        break;
      case State::Working:
        gave_way = 0;
        (step->merged ? merging : budget).after(*step);
        next.work = step->next_work;
        next.stage = step->next_stage;
        break;
    }
    if (!clock.sleep_for(kDeferredPause, stop)) return ended(DeferredRun::Outcome::Stopped, steps);
  }
}

Notice room_notice(const DeferredRun& run) {
  return notice_new(
      "Search index update waits for disk space",
      fmt::format("Search works as before. Its update needs about {} MB more free space on the "
                  "disk that holds the library.",
                  megabytes(run.lacking)));
}

void deferred_work_task(Core& core, std::stop_token stop) {
  // The first read of the work plans it (a library at the newest version
  // opened without that look, which would have read its schema on the
  // writing connection before the first search).
  auto jobs = store::plan_deferred_work(*core.store);
  if (!jobs) {
    store::deferred_work_give_back_reserve(*core.store);
    logf("the work left after an upgrade stopped: {}; search works as before",
         jobs.error().display());
    return;
  }
  if (jobs->empty()) return;
  if (jobs->front().stage == Stage::Stopped) {
    logf("the search index update stopped earlier: the index does not count the rows it holds; "
         "search works as before");
    return;
  }
  // The thread keeps its priority: it holds the store's lock in every step,
  // and at a lower one a busy machine would leave it waiting for the CPU
  // while saves wait for the lock. Searches go first all the same: the
  // steps wait for them.
  // The listing's part first and at once (an index over the papers, their
  // categories): the library page lists as fast as after the update.
  bool full_text = false;
  bool noticed = false;
  int failures = 0;
  for (;;) {
    DeferredRun run = run_deferred_work(*core.store, *core.clock, stop, full_text);
    Millis again = kDeferredErrorRetry;
    switch (run.outcome) {
      case DeferredRun::Outcome::FullText:
        if (!core.clock->sleep_for(kDeferredFirstWait, stop)) return;
        full_text = true;
        logf("updating the search index in the background");
        continue;
      case DeferredRun::Outcome::Done:
        if (full_text) logf("the search index is up to date");
        return;
      case DeferredRun::Outcome::Stopped:
      case DeferredRun::Outcome::GaveUp: return;
      case DeferredRun::Outcome::NoRoom:
        logf("the search index update waits for disk space: it needs about {} MB free beside "
             "the library and {} MB are free; search works as before",
             megabytes(run.room.available + run.lacking), run.room.available >> 20);
        if (!noticed && core.notifier) core.notifier->notify(room_notice(run));
        noticed = true;
        again = kDeferredRoomRetry;
        failures = 0;
        break;
      case DeferredRun::Outcome::Failed:
        logf("the search index update stopped: {}; search works as before", run.error);
        if (++failures >= kDeferredMaxFailures) {
          logf("the search index update tries again at the next start");
          return;
        }
        break;
    }
    if (!core.clock->sleep_for(again, stop)) return;
  }
}

}  // namespace mo::app
