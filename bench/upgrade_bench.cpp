// The first start after an upgrade of the schema, on a library of real text
// kept at the previous schema (version 8), against the same library already
// upgraded:
//
//   python3 bench/make-search-corpus.py /tmp/mo-search-text.txt
//   ./build/bench/bench_upgrade
//
// For each: the time to open the store (what the program does before its
// window) and to the library's first replies (the listing and a search),
// the median of MO_BENCH_RUNS runs (default 5), the two taken by turns.
// Then the background rebuild on a fresh copy of the version-8 library:
// its total CPU time (user + system), its wall time, and the most disk it
// held beyond the library's own size (the database file and its journal,
// sampled every 2 ms), against the size of the old full-text index (its
// tables' pages) and the size the file ends at. Searches run beside it the
// whole time, each held against the plain statement.
//
//   MO_BENCH_TEXT      the paragraphs (default /tmp/mo-search-text.txt)
//   MO_BENCH_PAPERS    papers:words (default 10000:2000)
//   MO_BENCH_CACHE     where the version-8 library is built once
//                      (default /tmp/mo-upgrade-bench)
//   MO_BENCH_ALONE     set: no searches beside the rebuild (at 100,000
//                      papers the plain statement of "t" takes seconds, and
//                      the rebuild gives way to it at every step)
//   MO_BENCH_PREVIOUS  set: also the previous way, the rebuild inside the
//                      opening (its temporary files counted when
//                      SQLITE_TMPDIR names a file system of their own)
//   MO_BENCH_LIBRARY   a library folder kept at any earlier schema: only
//                      its first start (on a fresh copy each run) against
//                      the next start of the same copy
#include <fmt/format.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app/index_rebuild.h"
#include "core/base/clock.h"
#include "core/offline/search.h"
#include "core/store/fts_rebuild.h"
#include "core/store/fulltext.h"
#include "core/store/store.h"
#include "reference/old_schemas.h"
#include "reference/plain_search.h"

namespace {

namespace fs = std::filesystem;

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

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::vector<std::string> paragraphs() {
  const char* env = std::getenv("MO_BENCH_TEXT");
  std::ifstream in(env ? env : "/tmp/mo-search-text.txt");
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

fs::path version_eight_library(int papers, size_t words) {
  const char* env = std::getenv("MO_BENCH_CACHE");
  const fs::path dir = fs::path(env ? env : "/tmp/mo-upgrade-bench") /
                       fmt::format("{}x{}", papers, words) / "v8";
  if (fs::exists(dir / "done")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto ps = paragraphs();
  auto conn = check(mo::sql::Connection::open((dir / "morsella.db").string()), "open");
  check(conn.exec("PRAGMA journal_mode = WAL"), "wal");
  check(mo::store::make_version_eight_schema(conn), "migrations");
  for (int first = 1; first <= papers; first += 200) {
    auto tx = check(mo::sql::Transaction::begin(conn), "begin");
    for (int id = first; id < first + 200 && id <= papers; ++id) {
      std::mt19937_64 rng(static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull);
      const std::string title = words_from(ps, rng, 8);
      auto row = check(conn.prepare("INSERT INTO papers(id, title) VALUES (?1, ?2)"), "prepare");
      check(row.bind_all(int64_t{id}, title), "bind");
      check(row.run(), "paper");
      check(conn.exec(fmt::format("INSERT INTO bundles(paper_id, state) VALUES ({}, 'ready')", id)),
            "bundle");
      std::vector<mo::offline::MarkdownSection> sections;
      const size_t n = std::max<size_t>(2, words / 500);
      for (size_t s = 0; s < n; ++s)
        sections.push_back({words_from(ps, rng, 3), words_from(ps, rng, words / n), s * 4000});
      check(mo::store::insert_paper_fts_rows(conn, id, title, words_from(ps, rng, 4),
                                             words_from(ps, rng, 150), sections),
            "rows");
    }
    check(tx.commit(), "commit");
    if (first % 2000 == 1) fmt::print(stderr, "  {} of {} papers\n", first, papers);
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
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = clock::now();
  auto store = check(mo::store::open_store(dir), "open");
  const auto t1 = clock::now();
  check(mo::store::list_offline_library(*store), "listing");
  check(mo::offline::offline_search_blocking(*store, "network", 30), "search");
  const auto t2 = clock::now();
  return {ms(t0, t1), ms(t0, t2)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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

}  // namespace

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

int main() {
  try {
    if (const char* library = std::getenv("MO_BENCH_LIBRARY")) {
      const char* runs_env = std::getenv("MO_BENCH_RUNS");
      first_start_of(library, runs_env ? std::atoi(runs_env) : 5);
      return 0;
    }
    const char* env = std::getenv("MO_BENCH_PAPERS");
    std::string spec = env ? env : "10000:2000";
    const int papers = std::stoi(spec.substr(0, spec.find(':')));
    const size_t words = spec.find(':') == std::string::npos ? 2000 : std::stoul(spec.substr(spec.find(':') + 1));
    const char* runs_env = std::getenv("MO_BENCH_RUNS");
    const int runs = runs_env ? std::atoi(runs_env) : 5;
    fmt::print(stderr, "[{} papers of {} words] the version-8 library\n", papers, words);
    const fs::path v8 = version_eight_library(papers, words);
    const fs::path work = v8.parent_path() / "work";
    const fs::path old_copy = work / "old";
    const fs::path upgraded = work / "upgraded";

    // The rebuild, measured, on a fresh copy; searches beside it.
    copy_library(v8, upgraded);
    const uintmax_t before = database_bytes(upgraded);
    auto store = check(mo::store::open_store(upgraded), "open");
    const int64_t index_bytes = fts_index_bytes(*store);
    std::atomic<bool> running{true};
    std::atomic<uintmax_t> peak{before};
    std::thread sampler([&] {
      while (running) {
        peak = std::max<uintmax_t>(peak, database_bytes(upgraded));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::atomic<int> searched{0}, differing{0};
    const bool beside = !std::getenv("MO_BENCH_ALONE");
    std::thread searcher([&] {
      // A user's searches now and then (the plain statement beside each
      // takes its own time, which the rebuild also gives way to).
      const char* qs[] = {"network", "the file", "configuration options", "zebra", "t"};
      for (int i = 0; running && beside; ++i) {
        const char* q = qs[i % 5];
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto ours = mo::offline::offline_search_blocking(*store, q, 30);
        auto plain = mo::offline::plain_statement_search(*store, q, 30);
        if (!ours || !plain || *ours != *plain) ++differing;
        ++searched;
      }
    });
    const double load0 = load_average();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // The rebuild's own thread, as the program runs it; its CPU is read
    // from the thread.
    double rebuild_cpu = 0;
    mo::app::RebuildRun run;
    std::thread rebuild([&] {
      mo::SystemClock clock;
      rusage a{}, b{};
      ::getrusage(RUSAGE_THREAD, &a);
      run = mo::app::run_index_rebuild(*store, clock, {});
      ::getrusage(RUSAGE_THREAD, &b);
      auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
      rebuild_cpu = s(b.ru_utime) + s(b.ru_stime) - s(a.ru_utime) - s(a.ru_stime);
    });
    rebuild.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu_all = cpu_seconds() - cpu0;
    running = false;
    sampler.join();
    searcher.join();
    const uintmax_t after = database_bytes(upgraded);
    const int64_t new_index_bytes = fts_index_bytes(*store);
    store.reset();
    fmt::print("{} papers of about {} words; library {:.0f} MB, its full-text index {:.0f} MB\n",
               papers, words, before / 1e6, index_bytes / 1e6);
    fmt::print("rebuild: {} in {} steps, CPU {:.1f} s (process, searches beside it included: "
               "{:.1f} s), wall {:.1f} s, load {:.1f} → {:.1f}\n",
               run.outcome == mo::app::RebuildRun::Outcome::Done ? "done" : "NOT DONE", run.steps,
               rebuild_cpu, cpu_all, wall, load0, load_average());
    fmt::print("disk: peak {:.0f} MB beyond the library ({:.2f} of the old index); the file ends "
               "at {:.0f} MB ({:+.0f} MB), new index {:.0f} MB\n",
               (peak - before) / 1e6, double(peak - before) / double(index_bytes), after / 1e6,
               (double(after) - double(before)) / 1e6, new_index_bytes / 1e6);
    fmt::print("searches beside the rebuild: {}, differing from the plain statement: {}\n",
               searched.load(), differing.load());

    if (std::getenv("MO_BENCH_PREVIOUS")) {
      // The previous way, for comparison: the same migration run inside the
      // opening, in one transaction, then the journal truncated. Its
      // temporary files are unlinked at once, so they show only in the free
      // room of the folder SQLite puts them in (SQLITE_TMPDIR, best a file
      // system of its own).
      const fs::path previous = work / "previous";
      copy_library(v8, previous);
      const char* tmpdir = std::getenv("SQLITE_TMPDIR");
      auto tmp_used = [&]() -> int64_t {
        struct statvfs fs{};
        if (!tmpdir || ::statvfs(tmpdir, &fs) != 0) return 0;
        return int64_t(fs.f_blocks - fs.f_bfree) * int64_t(fs.f_frsize);
      };
      const int64_t tmp0 = tmp_used();
      std::atomic<bool> on{true};
      std::atomic<int64_t> peak_extra{0};
      const uintmax_t start_bytes = database_bytes(previous);
      std::thread watch([&] {
        while (on) {
          const int64_t extra = int64_t(database_bytes(previous)) - int64_t(start_bytes) +
                                (tmp_used() - tmp0);
          peak_extra = std::max<int64_t>(peak_extra, extra);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const double c0 = cpu_seconds();
      const auto w0 = std::chrono::steady_clock::now();
      {
        auto conn = check(mo::sql::Connection::open((previous / "morsella.db").string()), "open");
        check(conn.exec("PRAGMA journal_mode = WAL"), "wal");
        check(conn.exec("PRAGMA synchronous = NORMAL"), "sync");
        const mo::store::Migration& m = mo::store::migrations()[8];
        auto tx = check(mo::sql::Transaction::begin(conn), "begin");
        check(conn.exec(std::string(m.sql)), "migration");
        check(conn.exec("PRAGMA user_version = 9"), "version");
        check(tx.commit(), "commit");
        check(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
      }
      const double pw = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
      const double pc = cpu_seconds() - c0;
      on = false;
      watch.join();
      fmt::print("previous way (in the opening): CPU {:.1f} s, wall {:.1f} s, peak {:.0f} MB "
                 "beyond the library (temporary files in {}: {}), file ends at {:.0f} MB, load "
                 "{:.1f}\n",
                 pc, pw, peak_extra / 1e6, tmpdir ? tmpdir : "(not watched)",
                 tmpdir ? "counted" : "not counted", database_bytes(previous) / 1e6,
                 load_average());
      fs::remove_all(previous);
    }

    // Opening and first replies: the version-8 library (the first start
    // after the update) against the upgraded one, by turns.
    const double load1 = load_average();
    const Starts s = starts_by_turns(v8, old_copy, upgraded, runs);
    fmt::print("start (median of {}, load {:.1f} → {:.1f}): version 8 opens in {:.1f} ms, first "
               "replies at {:.1f} ms; upgraded opens in {:.1f} ms, first replies at {:.1f} ms; "
               "ratio {:.2f} / {:.2f}\n",
               runs, load1, load_average(), s.open_first, s.reply_first, s.open_next,
               s.reply_next, s.open_first / s.open_next, s.reply_first / s.reply_next);
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_upgrade: {}\n", e.what());
    return 1;
  }
  return 0;
}
