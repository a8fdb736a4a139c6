#include "core/store/deferred_work.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/store/deferred_jobs.h"
#include "core/store/deferred_plan.h"
#include "core/store/deferred_record.h"
#include "core/store/deferred_room.h"

namespace mo::store {
namespace deferred {

namespace {

using Stage = DeferredJob::Stage;

bool is_full(const sql::SqlError& e) { return (e.code & 0xff) == SQLITE_FULL; }

sql::SqlResult<int64_t> count_of(sql::Connection& c, std::string_view table) {
  MO_TRY_ASSIGN(auto n, opt_i64(c, fmt::format("SELECT count(*) FROM {}", table)));
  return n.value_or(0);
}

// What comes next, as `jobs` say, for the loop over the steps.
void tell_next(DeferredStep& out, const std::vector<DeferredJob>& jobs) {
  out.next_work = jobs.empty() ? LaterWork::None : jobs.front().work;
  out.next_stage = jobs.empty() ? Stage::Start : jobs.front().stage;
}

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
  tell_next(out, jobs);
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
  tell_next(out, jobs);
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
sql::SqlResult<Unit> move_past_copy(sql::Connection& c, int64_t total, int64_t built,
                                    DeferredStep& out) {
  MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
  MO_TRY_ASSIGN(Record record, read_record(c));
  if (record.unreadable || record.jobs.empty()) return Unit{};
  DeferredJob& job = record.jobs.front();
  if (job.work != LaterWork::FullText || job.stage != Stage::Copy) return Unit{};
  end_copy(job, total, built);
  MO_TRY(write_record(c, record.jobs));
  MO_TRY(tx.commit());
  tell_next(out, record.jobs);
  return Unit{};
}

}  // namespace

}  // namespace deferred

std::string_view deferred_step_kind(const DeferredStep& step) {
  using namespace deferred;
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

StoreResult<DeferredStep> deferred_work_step(
    LibraryStore& store, int64_t budget, std::span<const Migration> list,
    std::optional<int64_t> merge_budget, std::optional<std::chrono::microseconds> give_way_after) {
  using namespace deferred;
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
        auto done = move_past_copy(c, counts->first, counts->second, *step);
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

}  // namespace mo::store
