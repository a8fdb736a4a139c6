// The work an upgrade leaves for after the opening (store/deferred_work.h)
// as background work: what the library's listing needs at once, the work
// on the full text once the window and its first page are done, all in
// short steps that give way to searches. With too little
// room on the disk it leaves the old index working, says why in the log and
// once in a notice, and tries again later. Stopped (a quit, a kill), it goes
// on at the next start from where it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/app/core.h"
#include "core/app/notice.h"
#include "core/store/deferred_work.h"

namespace mo::app {

// Before the first step on the full text, so that the window and its first
// page come first.
inline constexpr Millis kDeferredFirstWait{3'000};
// Between steps: the store's lock is free for saves meanwhile.
inline constexpr Millis kDeferredPause{5};
// How long a step gives way to running searches at most.
inline constexpr Millis kDeferredYieldLimit{250};
// Another try after too little room, or after an error.
inline constexpr Millis kDeferredRoomRetry{600'000};
inline constexpr Millis kDeferredErrorRetry{60'000};
// Failed tries in a row after which the work waits for the next start.
inline constexpr int kDeferredMaxFailures = 3;
// A step that holds the store this long gives way to a write waiting for
// it (it is rolled back and taken again), at most this many times in a
// row; then it runs through, so that writes that never stop do not stop
// the work.
inline constexpr std::chrono::microseconds kDeferredGiveWayAfter{100'000};
inline constexpr int kDeferredMostGiveWays = 4;

// The bytes the next step may move. A step's cost follows the bytes it
// moves, at a rate of its own for each kind of step (copying into the
// full-text index costs many times what mapping rows does), so the budget
// aims each step at a short hold of the store from the last steps' rates
// (down at once; up at once too, but past double only as far as the slower
// of the last two says),
// and starts small again whenever the kind of step changes. The rate is
// taken from the step's own time (DeferredStep::busy), so that on a busy
// machine the steps keep the size they have on a quiet one, unless their
// hold, waits for a processor included, would grow past about 100 ms.
class StepBudget {
 public:
  // A cautious budget (the copy's merges, whose cost per page differs from
  // one level of the index to the next) grows only as far as the slowest
  // of the last kCautiousSteps steps says, never past it.
  static constexpr size_t kCautiousSteps = 8;
  explicit StepBudget(bool cautious = false) : cautious_(cautious) {}

  static constexpr int64_t kFirst = int64_t{64} << 10;
  static constexpr int64_t kLeast = int64_t{16} << 10;
  static constexpr int64_t kMost = int64_t{8} << 20;

  int64_t bytes() const { return bytes_; }
  // Before a step of the job `next`.
  void before(const store::DeferredJob& next);
  // After that step.
  void after(const store::DeferredStep& step);
  // After a step of the kind that held the store so long that it gave way
  // to a write: the next one moves half as much.
  void gave_way();

 private:
  // Growth of the budget after the first step of a kind, at most.
  static constexpr double kGrowth = 4.0;
  int64_t bytes_ = kFirst;
  double last_rate_ = 0;  // the last step's bytes per microsecond of its own; 0: none yet
  bool cautious_ = false;
  std::vector<double> rates_;  // a cautious budget's last steps' rates, oldest first
  std::pair<store::LaterWork, store::DeferredJob::Stage> kind_{store::LaterWork::None, {}};
};

struct DeferredRun {
  enum class Outcome {
    Done,      // no work is left
    FullText,  // only the work on the full text is left (asked to stop there)
    Stopped,   // asked to stop
    NoRoom,    // too little room on the disk
    Failed,    // a step failed
    GaveUp,    // the job left gave up for good (a damaged full-text index)
  };
  Outcome outcome = Outcome::Done;
  store::DeferredRoom room;  // NoRoom: what was needed and what was free
  int64_t lacking = 0;       // NoRoom: the bytes to free, as far as one can tell
  std::string error;         // Failed
  int64_t steps = 0;
};

// Runs the steps until no work is left, or until `stop`, too little room,
// an error, or (with `full_text` false) the work on the full text is next.
// With too little room, whether found before the new full-text table is
// started, at one of the room checks of its copy or by a write that filled
// the disk, a half-built new table is dropped, so that saves can use its
// pages.
// `on_step`, when given, hears of every step (the benchmarks time them).
// A step that gives way to a write (kDeferredGiveWayAfter) is taken again
// after the pause. `list`: the migrations the library was opened with.
DeferredRun run_deferred_work(
    store::LibraryStore& store, Clock& clock, std::stop_token stop, bool full_text = true,
    const std::function<void(const store::DeferredStep&)>& on_step = {},
    std::span<const store::Migration> list = store::migrations());

// "Search index update waits for disk space", with the room it lacks.
Notice room_notice(const DeferredRun& run);

// The background task: the work that serves the listing, then, after the
// first wait, the rest; retries after too little room (one notice per run)
// or an error, a few times.
void deferred_work_task(Core& core, std::stop_token stop);

}  // namespace mo::app
