// The first start after an upgrade of the schema and the work it leaves
// for after the opening, on a library of real text kept at an earlier
// schema (version 8, or 3: before the row map, the categories and the
// listing's index), against the same library upgraded:
//
//   python3 bench/make-search-corpus.py /tmp/mo-search-text.txt
//   ./build/bench/bench_upgrade
//
// The work runs on a fresh copy, step by step as the program's own loop
// runs it (with no first wait), while users work beside it:
//   - each step's hold of the store: the longest, the 99th percentile, and
//     the CPU of each step (its hold on a machine with nothing else to run);
//     and for each kind of step, how many there were, their CPU and their
//     hold in all (the step's fixed costs show in the steps' number);
//   - a writer arriving at any moment (a look-up of the store every
//     millisecond): how long it waited, the longest and the 99th percentile;
//   - a save of a new paper every second, a removal and a re-save of papers
//     the library had and a listing every two seconds: the longest and the
//     99th percentile of each, against the same on the upgraded library
//     once the work is done (quiet);
//   - a search every two seconds, held against the plain statement;
// and the work's CPU (its own thread), wall time and the most disk it held
// beyond the library's size (the database file and its journal, sampled
// every 2 ms). Then the opening and first replies (the listing and a
// search) of the old library against the upgraded one, by turns.
//
//   MO_BENCH_TEXT      the paragraphs (default /tmp/mo-search-text.txt)
//   MO_BENCH_PAPERS    papers:words (default 10000:2000)
//   MO_BENCH_SCHEMA    8 (default) or 3
//   MO_BENCH_SHAPE     "even" (default): sections of about 500 words;
//                      "short-then-long": the first half of the papers in
//                      sections of a fiftieth of their words, the second
//                      half in one section each
//   MO_BENCH_CACHE     where the old libraries are built once
//                      (default /tmp/mo-upgrade-bench)
//   MO_BENCH_RUNS      starts taken by turns (default 5)
//   MO_BENCH_ALONE     set: no users beside the work
//   MO_BENCH_BESIDE    only the users whose name holds this text ("search"
//                      for the searches alone)
//   MO_BENCH_STEPS     a file to write every step to, one line each: its
//                      kind, rows, bytes, hold and CPU (ms), the hold's
//                      own CPU (ms)
//   MO_BENCH_KEEP      a folder to move the upgraded library to at the end
//                      (for the search bench's MO_BENCH_LIBRARY)
//   MO_BENCH_LIBRARY   a library folder kept at any earlier schema: only
//                      its first start (on a fresh copy each run) against
//                      the next start of the same copy
//   MO_BENCH_REMOVALS  N: only removals before the row map is whole (a
//                      library at schema 3), N of papers found by their
//                      header and N of papers renamed since, with the
//                      record naming MO_BENCH_FORGET papers to forget
//                      (default 1000); each removal's time and CPU, the
//                      record's size after them and the removed papers'
//                      rows left after the work
//
// The same source builds against the program before the work had one
// record and one step function (its loop is the one reproduced below), so
// both are measured the same way.
#include <fmt/format.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/clock.h"
#include "core/offline/search.h"
#include "core/store/fulltext.h"
#include "core/store/papers.h"
#include "core/store/store.h"
#include "reference/old_schemas.h"
#include "reference/plain_search.h"

#if __has_include("core/store/deferred_work.h")
#define MO_BENCH_ONE_RECORD 1
#include "core/app/deferred_work_task.h"
#include "core/store/deferred_work.h"
#else
#define MO_BENCH_ONE_RECORD 0
#include "core/app/index_rebuild.h"
#include "core/store/fts_rebuild.h"
#include "core/store/kv.h"
#endif

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

template <class T, class E>
T check(mo::Result<T, E> r, const std::string& what) {
  if (!r) throw std::runtime_error(what);
  return std::move(*r);
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double ms_since(steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(steady::now() - t0).count();
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::vector<std::string> paragraphs() {
  std::ifstream in(env_or("MO_BENCH_TEXT", "/tmp/mo-search-text.txt"));
  if (!in) throw std::runtime_error("no text: make it with bench/make-search-corpus.py");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  if (out.size() < 1000) throw std::runtime_error("too little text");
  return out;
}

std::string words_from(const std::vector<std::string>& ps, std::mt19937_64& rng, size_t n) {
  std::string out;
  size_t have = 0;
  for (size_t at = rng() % ps.size(); have < n; ++at) {
    const std::string& p = ps[at % ps.size()];
    size_t i = 0;
    while (have < n && i < p.size()) {
      size_t end = p.find(' ', i);
      if (end == std::string::npos) end = p.size();
      if (end > i) {
        if (!out.empty()) out += ' ';
        out.append(p, i, end - i);
        ++have;
      }
      i = end + 1;
    }
    out += "\n\n";
  }
  return out;
}

uintmax_t file_bytes(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

uintmax_t database_bytes(const fs::path& dir) {
  return file_bytes(dir / "morsella.db") + file_bytes(dir / "morsella.db-wal");
}

struct Shape {
  int papers = 10000;
  size_t words = 2000;
  int schema = 8;
  bool short_then_long = false;
};

struct PaperText {
  std::string title, authors, abstract, meta;
  std::vector<mo::offline::MarkdownSection> sections;
};

// Paper `id`, the same every time (`round` gives a re-save other text).
PaperText paper_text(const std::vector<std::string>& ps, const Shape& shape, int64_t id,
                     uint64_t round = 0) {
  std::mt19937_64 rng(static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull + round);
  PaperText p;
  p.title = words_from(ps, rng, 8);
  p.title.erase(p.title.find_last_not_of('\n') + 1);
  p.authors = words_from(ps, rng, 4);
  p.abstract = words_from(ps, rng, 150);
  p.meta = fmt::format(R"({{"categories":"cs.{} stat.ML","id":{}}})", id % 40, id);
  size_t n = std::max<size_t>(2, shape.words / 500);
  if (shape.short_then_long) n = id <= shape.papers / 2 ? 50 : 1;
  for (size_t s = 0; s < n; ++s)
    p.sections.push_back({words_from(ps, rng, 3), words_from(ps, rng, shape.words / n), s * 4000});
  return p;
}

// A library as the earlier version left it, built once.
fs::path old_library(const Shape& shape) {
  const fs::path dir = fs::path(env_or("MO_BENCH_CACHE", "/tmp/mo-upgrade-bench")) /
                       fmt::format("{}x{}", shape.papers, shape.words) /
                       fmt::format("v{}{}", shape.schema, shape.short_then_long ? "-stl" : "");
  if (fs::exists(dir / "done")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto ps = paragraphs();
  auto conn = check(mo::sql::Connection::open((dir / "morsella.db").string()), "open");
  check(conn.exec("PRAGMA journal_mode = WAL"), "wal");
  if (shape.schema == 3) {
    check(mo::store::run_migrations(conn, mo::store::migrations().subspan(0, 3)), "schema 3");
  } else {
    check(mo::store::make_version_eight_schema(conn), "schema 8");
  }
  auto run = [&](const char* q, auto... args) {
    auto st = check(conn.prepare(q), "prepare");
    check(st.bind_all(args...), "bind");
    check(st.run(), q);
  };
  for (int first = 1; first <= shape.papers; first += 200) {
    auto tx = check(mo::sql::Transaction::begin(conn), "begin");
    for (int id = first; id < first + 200 && id <= shape.papers; ++id) {
      const PaperText p = paper_text(ps, shape, id);
      const int64_t pid = id;
      run("INSERT INTO papers(id, title, authors, abstract, arxiv_id, published_date, meta_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5, '2024-01-01', ?6)",
          pid, p.title, p.authors, p.abstract, fmt::format("2401.{:05}", id), p.meta);
      run("INSERT INTO bundles(paper_id, state, steps_done) VALUES (?1, 'ready', 'record,text')",
          pid);
      if (shape.schema == 3) {
        // That version's own statements: FTS5 hands out the rowids.
        run("INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, "
            "section_index, section_start) VALUES (?1, ?2, ?3, '', '', ?4, -1, 0)",
            p.title, p.authors, p.abstract, pid);
        int64_t index = 0;
        for (const auto& s : p.sections)
          run("INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, "
              "section_index, section_start) VALUES ('', '', '', ?1, ?2, ?3, ?4, ?5)",
              s.heading, s.body, pid, index++, static_cast<int64_t>(s.start));
      } else {
        run("UPDATE papers SET categories = ?2 WHERE id = ?1", pid,
            mo::store::categories_from_meta(p.meta));
        check(mo::store::insert_paper_fts_rows(conn, id, p.title, p.authors, p.abstract,
                                               p.sections),
              "rows");
      }
    }
    check(tx.commit(), "commit");
    if (first % 5000 == 1) fmt::print(stderr, "  {} of {} papers\n", first, shape.papers);
  }
  check(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  std::ofstream(dir / "done") << "";
  return dir;
}

// The copy is flushed to the disk, as a library that has been there a
// while is: an opening whose checkpoint syncs the file would otherwise
// wait for the whole copy to be written out.
void copy_library(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy_file(from / "morsella.db", to / "morsella.db");
  const int fd = ::open((to / "morsella.db").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("the copy could not be flushed");
  ::close(fd);
}

struct Start {
  double open_ms = 0;
  double reply_ms = 0;  // open, then the listing and one search
};

Start start(const fs::path& dir) {
  const auto t0 = steady::now();
  auto store = check(mo::store::open_store(dir), "open");
  const double open_ms = ms_since(t0);
  check(mo::store::list_offline_library(*store), "listing");
  check(mo::offline::offline_search_blocking(*store, "network", 30), "search");
  return {open_ms, ms_since(t0)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The share `q` (0..1) of the values, the largest for 1.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

int64_t fts_index_bytes(mo::store::LibraryStore& store) {
  return check(store.with([](mo::sql::Connection& c) -> mo::store::StoreResult<int64_t> {
                 MO_TRY_ASSIGN(auto st, c.prepare("SELECT COALESCE(sum(pgsize), 0) FROM dbstat "
                                                  "WHERE name LIKE 'paper_fts%' AND name NOT LIKE "
                                                  "'paper_fts_rows%'"));
                 MO_TRY(st.step());
                 return st.get_i64(0);
               }),
               "dbstat");
}

// By turns, `runs` times: the first start of a fresh copy of `library` at
// `first`, then a start of `next`; the median of each.
struct Starts {
  double open_first = 0, reply_first = 0, open_next = 0, reply_next = 0;
};
Starts starts_by_turns(const fs::path& library, const fs::path& first, const fs::path& next,
                       int runs) {
  std::vector<double> open_first, reply_first, open_next, reply_next;
  for (int i = 0; i < runs; ++i) {
    copy_library(library, first);
    Start a = start(first);
    Start b = start(next);
    open_first.push_back(a.open_ms);
    reply_first.push_back(a.reply_ms);
    open_next.push_back(b.open_ms);
    reply_next.push_back(b.reply_ms);
  }
  return {median(open_first), median(reply_first), median(open_next), median(reply_next)};
}

// The first start of a copy of `library` (the migrations in it) against
// the start after it.
void first_start_of(const fs::path& library, int runs) {
  const fs::path copy = library.parent_path() / (library.filename().string() + ".bench-copy");
  const double load0 = load_average();
  const Starts s = starts_by_turns(library, copy, copy, runs);
  fs::remove_all(copy);
  fmt::print("{} (median of {}, load {:.1f} → {:.1f}): the first start opens in {:.1f} ms, first "
             "replies at {:.1f} ms; the next opens in {:.1f} ms, first replies at {:.1f} ms; ratio "
             "{:.2f} / {:.2f}\n",
             library.string(), runs, load0, load_average(), s.open_first, s.reply_first,
             s.open_next, s.reply_next, s.open_first / s.open_next, s.reply_first / s.reply_next);
}

// ---------------------------------------------------------------- the work

// Each step's hold of the store (wall time), and the CPU its thread spent
// since the step before (the step and its checkpoint: what the hold would
// be on a machine with nothing else to run).
struct StepTimes {
  std::mutex mu;
  std::vector<double> held_ms;
  std::vector<double> cpu_ms;
  double cpu_mark = thread_cpu_seconds();
  std::vector<std::pair<double, std::string>> longest;  // the five longest, with their kind
  // Per kind of step: steps, CPU ms, hold ms.
  std::map<std::string, std::tuple<int64_t, double, double>> by_kind;
  std::ofstream each{env_or("MO_BENCH_STEPS", "/dev/null")};
  void add(double ms, std::string kind, const std::string& sort, double own_ms = -1) {
    std::lock_guard g(mu);
    const double cpu = thread_cpu_seconds();
    cpu_ms.push_back((cpu - cpu_mark) * 1000.0);
    each << fmt::format("{}\t{:.2f}\t{:.2f}\t{:.2f}\n", kind, ms, cpu_ms.back(), own_ms);
    auto& [n, kind_cpu, kind_held] = by_kind[sort];
    ++n;
    kind_cpu += cpu_ms.back();
    kind_held += ms;
    cpu_mark = cpu;
    held_ms.push_back(ms);
    longest.emplace_back(ms, std::move(kind));
    std::sort(longest.begin(), longest.end(), std::greater<>());
    if (longest.size() > 5) longest.pop_back();
  }
};

#if MO_BENCH_ONE_RECORD

// The program's own loop, every step timed by the store.
bool run_work(mo::store::LibraryStore& store, StepTimes& times) {
  mo::SystemClock clock;
  auto run = mo::app::run_deferred_work(store, clock, {}, true, [&](const mo::store::DeferredStep& s) {
    // A step that gave way to a write is a kind of its own.
    const std::string kind = s.state == mo::store::DeferredStep::State::GaveWay
                                 ? fmt::format("{} that gave way", mo::store::deferred_step_kind(s))
                                 : std::string(mo::store::deferred_step_kind(s));
    times.add(double(s.held.count()) / 1000.0,
              fmt::format("{} of {} rows, {} kB", kind, s.rows, s.bytes >> 10), kind,
              double(s.busy.count()) / 1000.0);
  });
  return run.outcome == mo::app::DeferredRun::Outcome::Done;
}

#if __has_include("core/store/deferred_record.h")
bool work_done(mo::store::LibraryStore& store) {
  const auto record = check(mo::store::read_deferred_work(store), "record");
  return !record.unreadable && record.jobs.empty();
}
#else
bool work_done(mo::store::LibraryStore& store) {
  return check(mo::store::read_deferred_work(store), "record").empty();
}
#endif

#else

// The loop of the program before one record and one step function
// (core/app/index_rebuild.cpp): the categories, then the rebuild, each step
// sized in rows from the time per row of the step before; each step held
// the store for all of it.
int64_t next_rows(int64_t rows, int64_t ms) {
  return std::clamp<int64_t>(ms > 0 ? rows * 40 / ms : rows * 2, 16, 4096);
}

bool run_work(mo::store::LibraryStore& store, StepTimes& times) {
  mo::SystemClock clock;
  auto timed = [&](auto&& step, const char* kind, int64_t& ms) {
    const auto t0 = steady::now();
    auto out = step();
    const double took = ms_since(t0);
    ms = static_cast<int64_t>(took);
    times.add(took, kind, kind);
    return out;
  };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  auto yield = [&] {
    for (int waited = 0; store.reads_running() > 0 && waited < 250; waited += 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  int64_t rows = 256;
  for (;;) {
    yield();
    int64_t ms = 0;
    auto more = timed([&] { return mo::store::fill_paper_categories_step(store, rows); },
                      "categories", ms);
    if (!more || !*more) break;
    rows = next_rows(rows, ms);
    pause();
  }
  rows = 256;
  using State = mo::store::FtsRebuildProgress::State;
  for (int64_t steps = 0;; ++steps) {
    if (steps % 64 == 0 && !check(mo::store::fts_rebuild_room(store), "room").enough())
      return false;
    yield();
    int64_t ms = 0;
    auto step = timed([&] { return mo::store::fts_rebuild_step(store, rows); }, "rebuild", ms);
    if (!step) return false;
    if (step->state == State::Done) return true;
    if (step->state == State::NoRoom) return false;
    rows = next_rows(rows, ms);
    pause();
  }
}

bool work_done(mo::store::LibraryStore& store) {
  return !check(mo::store::fts_rebuild_pending(store), "pending");
}

#endif

// One kind of user action, timed.
struct Action {
  const char* name;
  std::chrono::milliseconds every;
  std::function<void(std::mt19937_64&)> run;
  std::mutex mu;
  std::vector<double> during, after;
};

void print_times(const char* what, const std::vector<double>& v) {
  fmt::print("  {:<26} {:>6} | p50 {:8.2f} | p99 {:8.2f} | longest {:8.2f} ms\n", what, v.size(),
             quantile(v, 0.5), quantile(v, 0.99), quantile(v, 1.0));
}

#if MO_BENCH_ONE_RECORD

// Removals before the row map is whole, with the record naming `forget`
// papers to forget: each removal as the program makes it (the paper's
// rows, its bundle and its record, one transaction), timed with its CPU;
// papers found by their header, then papers whose title and authors
// changed since their rows were written. Then the work to its end, and
// the rows of the removed papers left.
void removals_before_the_map(const Shape& shape, int forget, int removals) {
  const fs::path old = old_library(shape);
  const fs::path dir = old.parent_path() / "removals";
  for (int run = 0; run < std::atoi(env_or("MO_BENCH_RUNS", "3")); ++run) {
    copy_library(old, dir);
    auto store = check(mo::store::open_store(dir), "open");
    // The record as the opening wrote it, its map told of `forget` papers
    // that are not in the library.
    check(store->with([&](mo::sql::Connection& c) -> mo::store::StoreResult<mo::Unit> {
            MO_TRY_ASSIGN(auto st, c.prepare("SELECT value FROM kv WHERE key = 'store.deferred_work'"));
            MO_TRY(st.step());
            MO_TRY_ASSIGN(std::string text, st.get_text(0));
            const size_t map = text.find(R"("work":"row_map")");
            const size_t at = text.find(R"("forget":[])", map);
            if (map == std::string::npos || at == std::string::npos)
              return mo::fail(mo::store::StoreError::io("no row map in the record"));
            std::string ids;
            for (int i = 0; i < forget; ++i) ids += fmt::format("{}{}", i ? "," : "", 10000000 + i);
            text.insert(at + 10, ids);
            MO_TRY_ASSIGN(auto put, c.prepare("UPDATE kv SET value = ?1 WHERE key = 'store.deferred_work'"));
            MO_TRY(put.bind(1, text));
            MO_TRY(put.run());
            return c.exec("UPDATE papers SET title = 'Renamed', authors = 'Someone' WHERE id % 7 = 3");
          }),
          "plant");
    std::vector<int64_t> removed;
    auto remove = [&](int64_t id, std::vector<double>& ms, std::vector<double>& cpu) {
      const double cpu0 = thread_cpu_seconds();
      const auto t0 = steady::now();
      check(store->with([&](mo::sql::Connection& c) -> mo::store::StoreResult<mo::Unit> {
              MO_TRY_ASSIGN(auto tx, mo::sql::Transaction::begin(c));
              MO_TRY(mo::store::delete_saved_paper_rows(c, id, false));
              return tx.commit();
            }),
            "removal");
      ms.push_back(ms_since(t0));
      cpu.push_back((thread_cpu_seconds() - cpu0) * 1000.0);
      removed.push_back(id);
    };
    std::vector<double> found_ms, found_cpu, renamed_ms, renamed_cpu;
    for (int i = 0; i < removals; ++i) {
      // Papers 1, 8, 15, ... keep their names; 3, 10, 17, ... were renamed.
      const int64_t k = (int64_t(i) * 37) % (shape.papers / 7 - 1);
      remove(1 + 7 * k, found_ms, found_cpu);
      remove(3 + 7 * k, renamed_ms, renamed_cpu);
    }
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    const auto record_bytes = check(store->with([](mo::sql::Connection& c) -> mo::store::StoreResult<int64_t> {
                                      MO_TRY_ASSIGN(auto st, c.prepare("SELECT length(value) FROM kv WHERE "
                                                                       "key = 'store.deferred_work'"));
                                      MO_TRY(st.step());
                                      return st.get_i64(0);
                                    }),
                                    "record bytes");
    auto rows_of_removed = [&] {
      return check(store->with([&](mo::sql::Connection& c) -> mo::store::StoreResult<int64_t> {
                     int64_t n = 0;
                     MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM paper_fts WHERE paper_id = ?1"));
                     for (int64_t id : removed) {
                       MO_TRY(st.reset());
                       MO_TRY(st.bind(1, id));
                       MO_TRY(st.step());
                       MO_TRY_ASSIGN(int64_t k, st.get_i64(0));
                       n += k;
                     }
                     return n;
                   }),
                   "rows left");
    };
    const int64_t left_before = rows_of_removed();
    StepTimes times;
    const bool done = run_work(*store, times);
    fmt::print("run {} (load {:.1f}), {} papers, {} to forget, {} removals each:\n", run,
               load_average(), shape.papers, forget, removals);
    print_times("found by header, ms", found_ms);
    print_times("found by header, CPU ms", found_cpu);
    print_times("title changed, ms", renamed_ms);
    print_times("title changed, CPU ms", renamed_cpu);
    fmt::print("  record {} bytes after; rows of removed papers left: {} before the work, {} after "
               "it ({})\n",
               record_bytes, left_before, rows_of_removed(), done ? "work done" : "work NOT done");
    store.reset();
  }
  fs::remove_all(dir);
}

#endif

}  // namespace

int main() {
  try {
    if (const char* library = std::getenv("MO_BENCH_LIBRARY")) {
      first_start_of(library, std::atoi(env_or("MO_BENCH_RUNS", "5")));
      return 0;
    }
    Shape shape;
    const std::string size = env_or("MO_BENCH_PAPERS", "10000:2000");
    shape.papers = std::stoi(size.substr(0, size.find(':')));
    if (size.find(':') != std::string::npos) shape.words = std::stoul(size.substr(size.find(':') + 1));
#if MO_BENCH_ONE_RECORD
    if (const char* removals = std::getenv("MO_BENCH_REMOVALS")) {
      shape.schema = 3;
      removals_before_the_map(shape, std::atoi(env_or("MO_BENCH_FORGET", "1000")),
                              std::atoi(removals));
      return 0;
    }
#endif
    shape.schema = std::atoi(env_or("MO_BENCH_SCHEMA", "8"));
    shape.short_then_long = std::string(env_or("MO_BENCH_SHAPE", "even")) == "short-then-long";
    const int runs = std::atoi(env_or("MO_BENCH_RUNS", "5"));
    fmt::print(stderr, "[{} papers of {} words, schema {}{}] the old library\n", shape.papers,
               shape.words, shape.schema, shape.short_then_long ? ", short then long" : "");
    const fs::path old = old_library(shape);
    const fs::path work = old.parent_path() / (old.filename().string() + "-work");
    const fs::path old_copy = work / "old";
    const fs::path upgraded = work / "upgraded";
    const auto ps = paragraphs();

    copy_library(old, upgraded);
    const uintmax_t before = database_bytes(upgraded);
    auto store = check(mo::store::open_store(upgraded), "open");
    const int64_t index_bytes = fts_index_bytes(*store);

    // Users beside the work.
    std::atomic<bool> working{true};
    std::atomic<int64_t> next_new{shape.papers + 1};
    std::atomic<int> searched{0}, differing{0};
    // Writes begun and ended: odd while one runs. A search is held against
    // the plain statement only when no write came between the two.
    std::atomic<int64_t> writes{0};
    std::mutex removed_mu;
    std::vector<int64_t> removed;
    auto old_id = [&](std::mt19937_64& rng) {
      for (;;) {
        const int64_t id = 1 + static_cast<int64_t>(rng() % uint64_t(shape.papers));
        std::lock_guard g(removed_mu);
        if (std::find(removed.begin(), removed.end(), id) == removed.end()) return id;
      }
    };
    auto save = [&](int64_t id, uint64_t round) {
      const PaperText p = paper_text(ps, shape, id, round);
      ++writes;
      check(mo::store::reindex_paper_fts(*store, id, p.title, p.authors, p.abstract, p.sections),
            "save");
      ++writes;
    };
    std::vector<std::unique_ptr<Action>> actions;
    auto action = [&](const char* name, int every_ms, std::function<void(std::mt19937_64&)> run) {
      auto a = std::make_unique<Action>();
      a->name = name;
      a->every = std::chrono::milliseconds(every_ms);
      a->run = std::move(run);
      actions.push_back(std::move(a));
    };
    action("writer's wait for the store", 1, [&](std::mt19937_64&) {
      store->with([](mo::sql::Connection&) { return 0; });
    });
    action("save of a new paper", 1000, [&](std::mt19937_64&) { save(next_new++, 0); });
    action("removal of an old paper", 2000, [&](std::mt19937_64& rng) {
      const int64_t id = old_id(rng);
      ++writes;
      check(mo::store::delete_paper_fts(*store, id), "removal");
      ++writes;
      std::lock_guard g(removed_mu);
      removed.push_back(id);
    });
    action("re-save of an old paper", 2000, [&](std::mt19937_64& rng) { save(old_id(rng), rng()); });
    action("listing", 2000, [&](std::mt19937_64&) {
      check(mo::store::list_offline_library(*store), "listing");
    });
    const bool beside = !std::getenv("MO_BENCH_ALONE");
    std::vector<std::thread> users;
    auto use = [&](Action& a, bool during) {
      std::mt19937_64 rng(std::hash<std::string>()(a.name) + (during ? 0 : 1));
      // A user's pace beside the work; quickly after it, quiet.
      for (int n = 0; during ? working.load() : n < 20; ++n) {
        std::this_thread::sleep_for(during ? a.every : std::chrono::milliseconds(20));
        const auto t0 = steady::now();
        a.run(rng);
        const double took = ms_since(t0);
        std::lock_guard g(a.mu);
        (during ? a.during : a.after).push_back(took);
      }
    };
    const std::string only = env_or("MO_BENCH_BESIDE", "");
    std::erase_if(actions, [&](const auto& a) {
      return !only.empty() && std::string(a->name).find(only) == std::string::npos;
    });
    if (beside) {
      for (auto& a : actions) users.emplace_back([&, a = a.get()] { use(*a, true); });
      if (only.empty() || only == "search") users.emplace_back([&] {
        const char* qs[] = {"network", "the file", "configuration options", "zebra", "t"};
        for (int i = 0; working; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2000));
          const int64_t before = writes;
          auto ours = mo::offline::offline_search_blocking(*store, qs[i % 5], 30);
          auto plain = mo::offline::plain_statement_search(*store, qs[i % 5], 30);
          if (before % 2 != 0 || writes != before) continue;
          if (!ours || !plain || *ours != *plain) ++differing;
          ++searched;
        }
      });
    }
    std::atomic<uintmax_t> peak{before};
    std::thread sampler([&] {
      while (working) {
        peak = std::max<uintmax_t>(peak, database_bytes(upgraded));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    const double load0 = load_average();
    StepTimes steps;
    double cpu = 0;
    bool done = false;
    const auto t0 = steady::now();
    std::thread worker([&] {
#if !MO_BENCH_ONE_RECORD
      // At the low priority that program ran it at.
      static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10));
#endif
      const double c0 = thread_cpu_seconds();
      steps.cpu_mark = c0;
      done = run_work(*store, steps);
      cpu = thread_cpu_seconds() - c0;
    });
    worker.join();
    const double wall = ms_since(t0) / 1000.0;
    const double load1 = load_average();
    working = false;
    for (auto& u : users) u.join();
    sampler.join();
    done = done && work_done(*store);
    const uintmax_t after = database_bytes(upgraded);
    const int64_t new_index_bytes = fts_index_bytes(*store);
    // The same actions on the upgraded library, quiet.
    if (beside)
      for (auto& a : actions) use(*a, false);
    store.reset();

    fmt::print("{} papers of about {} words, schema {}{}; library {:.0f} MB, its full-text index "
               "{:.0f} MB; {}\n",
               shape.papers, shape.words, shape.schema,
               shape.short_then_long ? " (short sections, then long)" : "", before / 1e6,
               index_bytes / 1e6,
               MO_BENCH_ONE_RECORD ? "one record, one step function" : "the earlier loop");
    fmt::print("work: {} in {} steps, CPU {:.1f} s (its thread), wall {:.1f} s, load {:.1f} → "
               "{:.1f}\n",
               done ? "done" : "NOT DONE", steps.held_ms.size(), cpu, wall, load0, load1);
    fmt::print("steps' hold of the store: p50 {:.1f} ms, p99 {:.1f} ms, longest {:.1f} ms (",
               quantile(steps.held_ms, 0.5), quantile(steps.held_ms, 0.99),
               quantile(steps.held_ms, 1.0));
    for (size_t i = 0; i < steps.longest.size(); ++i)
      fmt::print("{}{:.0f} {}", i ? ", " : "", steps.longest[i].first, steps.longest[i].second);
    fmt::print(")\nsteps' CPU: p50 {:.1f} ms, p99 {:.1f} ms, most {:.1f} ms\n",
               quantile(steps.cpu_ms, 0.5), quantile(steps.cpu_ms, 0.99),
               quantile(steps.cpu_ms, 1.0));
    fmt::print("by kind (steps, CPU s, hold s):");
    for (const auto& [kind, t] : steps.by_kind)
      fmt::print(" {} {} {:.1f} {:.1f};", kind, std::get<0>(t), std::get<1>(t) / 1000.0,
                 std::get<2>(t) / 1000.0);
    fmt::print("\n");
    fmt::print("disk: peak {:.0f} MB beyond the library ({:.2f} of the old index); the file ends "
               "at {:.0f} MB ({:+.0f} MB), new index {:.0f} MB\n",
               (peak - before) / 1e6, double(peak - before) / double(index_bytes), after / 1e6,
               (double(after) - double(before)) / 1e6, new_index_bytes / 1e6);
    if (beside) {
      fmt::print("beside the work (during | after it, quiet):\n");
      for (auto& a : actions) {
        print_times(a->name, a->during);
        print_times("  after", a->after);
      }
      fmt::print("searches beside the work with no write between them and the plain statement: "
                 "{}, differing from it: {}\n",
                 searched.load(), differing.load());
    }

    // Opening and first replies: the old library (the first start after
    // the update) against the upgraded one, by turns.
    const double load2 = load_average();
    const Starts s = starts_by_turns(old, old_copy, upgraded, runs);
    fmt::print("start (median of {}, load {:.1f} → {:.1f}): version {} opens in {:.1f} ms, first "
               "replies at {:.1f} ms; upgraded opens in {:.1f} ms, first replies at {:.1f} ms; "
               "ratio {:.2f} / {:.2f}\n",
               runs, load2, load_average(), shape.schema, s.open_first, s.reply_first, s.open_next,
               s.reply_next, s.open_first / s.open_next, s.reply_first / s.reply_next);
    if (const char* keep = std::getenv("MO_BENCH_KEEP")) {
      fs::remove_all(keep);
      fs::rename(upgraded, keep);
    }
    fs::remove_all(work);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_upgrade: {}\n", e.what());
    return 1;
  }
  return 0;
}
