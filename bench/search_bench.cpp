// The offline search on a library of real text, held against the plain
// statement it must answer as (FTS5's MATCH with snippet() and bm25(),
// ordered and cut by SQLite):
//
//   python3 bench/make-search-corpus.py /tmp/mo-search-text.txt
//   ./build/bench/bench_search
//
// Papers are made of runs of the paragraphs of that file (the machine's own
// manual pages, documentation and package READMEs: English mostly, with
// accents, Cyrillic, CJK and a little emoji): a title, authors, an abstract
// and sections of real prose. Each library is built once into
// MO_BENCH_CACHE (default /tmp/mo-search-bench), one folder per size and
// schema version; a library of an older schema found there is copied and
// migrated (the time is reported), so one build serves the program before
// and after a change of schema.
//
//   MO_BENCH_TEXT      the paragraphs (default /tmp/mo-search-text.txt)
//   MO_BENCH_PAPERS    sizes as papers:words, default "10001:5000,100000:2000"
//   MO_BENCH_QUERIES   only the queries whose name holds this text
//   MO_BENCH_SAVES     papers re-saved for the saving time (default 40)
//   MO_BENCH_WARM      0: no warm turns (only the first searches of fresh
//                      processes)
//   MO_BENCH_FRESH     turns of fresh processes (default 5; 0: none)
//   MO_BENCH_LIBRARY   a library folder to search instead of the built one
//                      (an upgraded one, say); MO_BENCH_PAPERS then only
//                      sizes the queries' pasted passages
//   MO_BENCH_OTHER     other bench_search programs (built from this source
//                      against other trees), separated by ':': their fresh
//                      processes' searches are taken by turns beside this
//                      one's, in the same run
//
// For every query of the table the two are called by turns (which goes
// first alternates), at least 5 turns and until about 2 s have passed; the
// table gives each one's p50, the median of the per-turn ratio (search ÷
// plain), and the peak memory of one call of each: the heap (C++ and
// SQLite's own allocations, above what was in use when the call started)
// and the resident set (its high-water mark reset before the call). Before
// the turns the two answers are compared whole: rows, order, scores to the
// bit and the excerpts' bytes. The search keeps the counts of the rows
// holding each word between calls (until the library changes), so the
// table also gives its p50 with those counts forgotten before each call, as
// for words searched for the first time. The machine's load (1-minute
// average) is printed before and after each size.
#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/sqlite.h"
#include "core/offline/search.h"
#include "core/store/fts_rank.h"
#include "core/store/fulltext.h"
#include "core/store/store.h"
#include "heap_count.h"
#include "reference/plain_search.h"
#include "resident.h"

namespace {

namespace fs = std::filesystem;
using mo::store::SearchHit;

template <class T, class E>
T check(mo::Result<T, E> r, const std::string& what) {
  if (!r) throw std::runtime_error(what);
  return std::move(*r);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// ---------------------------------------------------------------- the text

struct Text {
  std::string all;
  std::vector<std::string_view> paragraphs;
};

const Text& text() {
  static const Text t = [] {
    const char* env = std::getenv("MO_BENCH_TEXT");
    const std::string path = env ? env : "/tmp/mo-search-text.txt";
    std::ifstream in(path, std::ios::binary);
    if (!in)
      throw std::runtime_error("no text at " + path +
                               ": make it with bench/make-search-corpus.py");
    Text out;
    out.all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < out.all.size()) {
      size_t end = out.all.find('\n', at);
      if (end == std::string::npos) end = out.all.size();
      if (end > at) out.paragraphs.emplace_back(out.all.data() + at, end - at);
      at = end + 1;
    }
    if (out.paragraphs.size() < 1000) throw std::runtime_error("too little text in " + path);
    return out;
  }();
  return t;
}

// The first `n` words of `s` (at most), and how many were taken.
std::string first_words(std::string_view s, size_t n, size_t* taken = nullptr) {
  std::string out;
  size_t count = 0;
  size_t at = 0;
  while (count < n && at < s.size()) {
    size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) {
      if (!out.empty()) out.push_back(' ');
      out.append(s.substr(at, end - at));
      ++count;
    }
    at = end + 1;
  }
  if (taken) *taken = count;
  return out;
}

struct Paper {
  std::string title;
  std::string authors;
  std::string abstract;
  std::vector<mo::offline::MarkdownSection> sections;
};

// Paper `id` of a library whose papers have about `words` words, the same
// every time: runs of consecutive paragraphs from a place of its own.
Paper make_paper(int64_t id, size_t words) {
  const auto& ps = text().paragraphs;
  std::mt19937_64 rng(static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull + 17);
  auto any = [&] { return ps[rng() % ps.size()]; };
  Paper p;
  p.title = first_words(any(), 4 + rng() % 8);
  for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
    std::string name = first_words(any(), 2);
    if (i) p.authors += ", ";
    p.authors += name;
  }
  p.abstract = first_words(any(), 80 + rng() % 120);
  const size_t sections = std::max<size_t>(2, words / 500);
  const size_t per_section = words / sections;
  uint64_t start = 0;
  for (size_t s = 0; s < sections; ++s) {
    mo::offline::MarkdownSection sec;
    sec.heading = first_words(any(), 1 + rng() % 5);
    size_t at = rng() % ps.size();
    size_t have = 0;
    while (have < per_section) {
      std::string_view para = ps[at++ % ps.size()];
      size_t taken = 0;
      std::string part = first_words(para, per_section - have + 40, &taken);
      if (!sec.body.empty()) sec.body += "\n\n";
      sec.body += part;
      have += taken;
    }
    sec.start = start;
    start += sec.heading.size() + sec.body.size() + 4;
    p.sections.push_back(std::move(sec));
  }
  return p;
}

// ---------------------------------------------------------------- the library

struct Library {
  int papers = 0;
  size_t words = 0;
  fs::path dir;
  mo::store::StorePtr store;
  std::string how;  // built, migrated or found
  double seconds = 0;
  uintmax_t bytes = 0;
};

uintmax_t database_bytes(const fs::path& dir) {
  uintmax_t n = 0;
  for (const char* f : {"morsella.db", "morsella.db-wal"})
    if (fs::exists(dir / f)) n += fs::file_size(dir / f);
  return n;
}

void fill(mo::store::LibraryStore& store, int papers, size_t words) {
  constexpr int kBatch = 200;
  for (int first = 1; first <= papers; first += kBatch) {
    const int last = std::min(papers, first + kBatch - 1);
    std::vector<Paper> batch;
    for (int id = first; id <= last; ++id) batch.push_back(make_paper(id, words));
    check(store.with([&](mo::sql::Connection& c) -> mo::store::StoreResult<mo::Unit> {
            MO_TRY_ASSIGN(auto tx, mo::sql::Transaction::begin(c));
            MO_TRY_ASSIGN(auto row, c.prepare("INSERT INTO papers(id, title, authors, abstract) "
                                              "VALUES (?1, ?2, ?3, ?4)"));
            for (int id = first; id <= last; ++id) {
              const Paper& p = batch[static_cast<size_t>(id - first)];
              // Every 50th paper has no papers row, as a paper still saving.
              if (id % 50) {
                MO_TRY(row.reset());
                MO_TRY(row.bind_all(static_cast<int64_t>(id), p.title, p.authors, p.abstract));
                MO_TRY(row.run());
              }
              MO_TRY(mo::store::insert_paper_fts_rows(c, id, p.title, p.authors, p.abstract,
                                                      p.sections));
            }
            row = mo::sql::Statement();
            MO_TRY(tx.commit());
            return mo::Unit{};
          }),
          "fill");
    if (last % 10000 < kBatch)
      fmt::print(stderr, "  {} of {} papers\n", last, papers);
  }
  check(store.with([](mo::sql::Connection& c) { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }),
        "checkpoint");
}

Library open_library(int papers, size_t words) {
  const char* env = std::getenv("MO_BENCH_CACHE");
  const fs::path root = fs::path(env ? env : "/tmp/mo-search-bench") /
                        fmt::format("{}x{}", papers, words);
  const uint32_t version = mo::store::supported_schema_version();
  Library lib;
  lib.papers = papers;
  lib.words = words;
  lib.dir = root / fmt::format("v{}", version);
  auto t0 = std::chrono::steady_clock::now();
  if (fs::exists(lib.dir / "morsella.db")) {
    lib.how = "found";
  } else {
    // The newest older schema there, copied and migrated.
    fs::path older;
    for (uint32_t v = version - 1; v > 0 && older.empty(); --v)
      if (fs::exists(root / fmt::format("v{}", v) / "morsella.db")) older = root / fmt::format("v{}", v);
    fs::create_directories(lib.dir);
    if (!older.empty()) {
      fs::copy_file(older / "morsella.db", lib.dir / "morsella.db");
      lib.how = "migrated from " + older.filename().string();
    } else {
      lib.how = "built";
    }
  }
  t0 = std::chrono::steady_clock::now();
  lib.store = check(mo::store::open_store(lib.dir), "open");
  if (lib.how == "built") fill(*lib.store, papers, words);
  lib.seconds = seconds_since(t0);
  lib.bytes = database_bytes(lib.dir);
  return lib;
}

// ---------------------------------------------------------------- the plain statement

std::vector<SearchHit> plain(mo::store::LibraryStore& store, const std::string& query,
                             uint64_t limit) {
  return check(mo::offline::plain_statement_search(store, query, limit), "plain statement");
}

std::vector<SearchHit> search(mo::store::LibraryStore& store, const std::string& query,
                              uint64_t limit) {
  return check(mo::offline::offline_search_blocking(store, query, limit), "search");
}

// Differences between two answers: rows, order, scores to the bit, excerpts.
size_t differences(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b) {
  size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool same = a[i].paper_id == b[i].paper_id && a[i].section_index == b[i].section_index &&
                      a[i].title == b[i].title && a[i].section == b[i].section &&
                      a[i].section_start == b[i].section_start && a[i].snippet == b[i].snippet &&
                      std::memcmp(&a[i].rank, &b[i].rank, sizeof(double)) == 0;
    n += !same;
  }
  return n;
}

// One number for a whole answer: every field of every hit, the score's bits
// included.
uint64_t digest(const std::vector<SearchHit>& hits) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  auto mix_text = [&](const std::string& t) {
    const uint64_t n = t.size();
    mix(&n, sizeof n);
    mix(t.data(), t.size());
  };
  for (const SearchHit& x : hits) {
    mix(&x.paper_id, sizeof x.paper_id);
    mix_text(x.title);
    mix_text(x.section ? "+" + *x.section : "-");
    const int64_t index = x.section_index.value_or(INT64_MIN);
    const int64_t start = x.section_start.value_or(INT64_MIN);
    mix(&index, sizeof index);
    mix(&start, sizeof start);
    mix_text(x.snippet);
    mix(&x.rank, sizeof x.rank);
  }
  return h;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------- fresh processes

// What one call as the first search of a fresh process took, the opening
// of the library included.
struct Fresh {
  double ms = 0;
  double open_ms = 0;  // of that, the opening
  double cpu_ms = 0;
  double peak = 0;    // the process's resident high-water mark, whole
  double before = 0;  // its resident set just before the call
  size_t hits = 0;
  uint64_t digest = 0;
};

// The child's side: `bench_search --once <library folder> plain|search
// <limit> <text>` opens the library and makes the one call, and prints
// what it took, the opening included: the search opens it as the program
// does (open_store); the plain statement on a connection of its own, with
// nothing of the program's store.
int run_once(char** argv) {
  const fs::path dir = argv[2];
  const std::string how = argv[3];
  const uint64_t limit = std::stoull(argv[4]);
  const std::string query = argv[5];
  const mo::bench::Resident before = mo::bench::resident();
  const double c0 = thread_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<SearchHit> hits;
  double open_ms = 0;
  if (how == "plain") {
    auto c = check(mo::sql::Connection::open_read_only((dir / "morsella.db").string()), "open");
    open_ms = seconds_since(t0) * 1000;
    hits = check(mo::offline::plain_statement_search(c, query, limit), "plain statement");
  } else {
    mo::store::StorePtr store = check(mo::store::open_store(dir), "open");
    open_ms = seconds_since(t0) * 1000;
    hits = search(*store, query, limit);
  }
  const double ms = seconds_since(t0) * 1000;
  const double cpu = thread_cpu_ms() - c0;
  const mo::bench::Resident after = mo::bench::resident();
  fmt::print("{} {} {} {} {} {} {}\n", ms, cpu, after.peak, before.now, hits.size(), digest(hits),
             open_ms);
  return 0;
}

Fresh fresh(const fs::path& dir, const std::string& how, uint64_t limit, const std::string& query,
            const std::string& program = {}) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string self =
      program.empty() ? fs::read_symlink("/proc/self/exe").string() : program;
  const std::string limit_text = std::to_string(limit);
  const std::string dir_text = dir.string();
  std::vector<char*> args = {const_cast<char*>(self.c_str()), const_cast<char*>("--once"),
                             const_cast<char*>(dir_text.c_str()), const_cast<char*>(how.c_str()),
                             const_cast<char*>(limit_text.c_str()),
                             const_cast<char*>(query.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("spawn");
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the fresh process failed: " + how + " " + query);
  Fresh f;
  std::istringstream in(text);
  in >> f.ms >> f.cpu_ms >> f.peak >> f.before >> f.hits >> f.digest >> f.open_ms;
  if (!in) throw std::runtime_error("the fresh process said: " + text);
  return f;
}

struct FreshRow {
  std::string name;
  size_t hits = 0;
  bool same = true;  // every search's answer equal to every plain one's
  double plain_ms = 0;
  double search_ms = 0;
  double ratio = 0;      // median of the per-turn ratio
  double worst = 0;      // the largest per-turn ratio
  double plain_peak = 0;
  double search_peak = 0;
  double peak_ratio = 0;  // median of the per-turn ratio
  double plain_above = 0;   // peak above the resident set before the call
  double search_above = 0;
  double open_ms = 0;       // the search's opening, p50
  double search_cpu_ms = 0;  // its CPU (opening included), p50
  double plain_cpu_ms = 0;
  // The other programs' searches (MO_BENCH_OTHER), taken in the same turns:
  // p50 ms, opening p50 ms, ratio to the plain statement p50 and worst, CPU.
  struct Other {
    double ms = 0, open_ms = 0, ratio = 0, worst = 0, cpu_ms = 0;
    bool same = true;
  };
  std::vector<Other> others;
  size_t turns = 0;
};

std::vector<std::string> other_programs() {
  std::vector<std::string> out;
  const char* env = std::getenv("MO_BENCH_OTHER");
  if (!env) return out;
  std::string_view all(env);
  while (!all.empty()) {
    const size_t colon = all.find(':');
    if (colon != 0) out.emplace_back(all.substr(0, colon));
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return out;
}

// ---------------------------------------------------------------- the queries

struct Query {
  std::string name;
  std::string text;
};

// A rare word of the library: of the words of a few paragraphs, one in the
// fewest rows (at least one).
std::string rare_word(mo::store::LibraryStore& store, const Library& lib) {
  std::string best;
  int64_t fewest = INT64_MAX;
  for (int64_t id : {int64_t{7}, int64_t{lib.papers / 2}, int64_t{lib.papers - 3}}) {
    Paper p = make_paper(id, lib.words);
    for (const std::string& w : mo::offline::search_words(p.sections[0].body)) {
      if (w.size() < 6 || (w[0] & 0x80)) continue;
      int64_t rows = 0;
      check(store.read([&](mo::sql::Connection& c) -> mo::store::StoreResult<mo::Unit> {
              MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM paper_fts WHERE paper_fts MATCH ?1"));
              MO_TRY(st.bind(1, "\"" + w + "\""));
              MO_TRY(st.step());
              MO_TRY_ASSIGN(rows, st.get_i64(0));
              return mo::Unit{};
            }),
            "count");
      if (rows > 0 && rows < fewest) {
        fewest = rows;
        best = w;
      }
      if (fewest <= 3) return best;
    }
  }
  return best;
}

// `n` words of a paper's text from the start of one of its sentences, as a
// user pastes them.
std::string pasted(const Library& lib, int64_t id, size_t n) {
  Paper p = make_paper(id, lib.words);
  std::string body;
  for (const auto& s : p.sections) body += s.body + " ";
  std::string flat;
  for (char c : body) flat.push_back(c == '\n' ? ' ' : c);
  size_t at = flat.find(". ", flat.size() / 3);
  at = at == std::string::npos ? 0 : at + 2;
  return first_words(std::string_view(flat).substr(at), n);
}

std::vector<Query> queries(mo::store::LibraryStore& store, const Library& lib) {
  std::vector<Query> q = {
      {"one common word", "the"},
      {"\"the of and\"", "the of and"},
      {"\"the art of computer programming\"", "the art of computer programming"},
      {"\"in the file system\"", "in the file system"},
      {"rare word", rare_word(store, lib)},
      {"prefix of 1 letter", "t"},
      {"prefix of 2 letters", "te"},
      {"prefix of 3 letters", "tem"},
      {"prefix of 4 letters", "temp"},
      {"two words, prefix of 1", "file system t"},
      {"two words, prefix of 2", "file system te"},
      {"two words, prefix of 3", "file system tem"},
      {"two words, prefix of 4", "file system temp"},
      {"pasted sentence, 20 words", pasted(lib, lib.papers / 3, 20)},
      {"pasted sentence, 40 words", pasted(lib, lib.papers / 5, 40)},
      {"pasted paragraph, 250 words", pasted(lib, lib.papers / 7, 250)},
  };
  const char* only = std::getenv("MO_BENCH_QUERIES");
  if (only) std::erase_if(q, [&](const Query& x) { return x.name.find(only) == std::string::npos; });
  return q;
}

// ---------------------------------------------------------------- measuring

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Peak {
  double heap = 0;      // C++ and SQLite allocations above the start
  double resident = 0;  // resident set above the start
};

Peak peak_of(const std::function<void()>& op) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const mo::bench::Resident before = mo::bench::resident();
  const size_t live = mo::bench::restart_heap_peak();
  const sqlite3_int64 sqlite_live = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  op();
  const double sqlite_peak = static_cast<double>(sqlite3_memory_highwater(1) - sqlite_live);
  const mo::bench::Resident after = mo::bench::resident();
  return {static_cast<double>(mo::bench::heap_peak() - live) + sqlite_peak,
          after.peak - before.now};
}

struct Row {
  std::string name;
  std::string text;
  size_t hits = 0;
  size_t diffs = 0;
  double plain_ms = 0;
  double search_ms = 0;
  double ratio = 0;
  double plain_cpu_ms = 0;   // this thread's CPU time: the work without the
  double search_cpu_ms = 0;  // waits for a core of a busy machine
  double cpu_ratio = 0;
  double cold_ms = 0;        // the search with no phrase counted before
  double cold_ratio = 0;     // … over the plain statement, called by turns
  size_t turns = 0;
  Peak plain_peak;
  Peak search_peak;
};

Row measure(mo::store::LibraryStore& store, const Query& q, uint64_t limit) {
  Row r;
  r.name = q.name;
  r.text = q.text;
  const auto want = plain(store, q.text, limit);
  const auto got = search(store, q.text, limit);
  r.hits = want.size();
  r.diffs = differences(want, got);
  std::vector<double> p_ms, s_ms, ratio, p_cpu, s_cpu, cpu_ratio;
  struct Took {
    double ms = 0;
    double cpu_ms = 0;
  };
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  auto time = [&](const std::function<void()>& f) {
    const double c0 = cpu_now();
    auto t0 = std::chrono::steady_clock::now();
    f();
    return Took{seconds_since(t0) * 1000, cpu_now() - c0};
  };
  const auto start = std::chrono::steady_clock::now();
  while (p_ms.size() < 300 && (p_ms.size() < 5 || seconds_since(start) < 2.0)) {
    const bool search_first = p_ms.size() % 2;
    Took s = search_first ? time([&] { search(store, q.text, limit); }) : Took{};
    const Took p = time([&] { plain(store, q.text, limit); });
    if (!search_first) s = time([&] { search(store, q.text, limit); });
    p_ms.push_back(p.ms);
    s_ms.push_back(s.ms);
    ratio.push_back(s.ms / p.ms);
    p_cpu.push_back(p.cpu_ms);
    s_cpu.push_back(s.cpu_ms);
    cpu_ratio.push_back(s.cpu_ms / std::max(p.cpu_ms, 1e-3));
  }
  r.plain_ms = median_of(p_ms);
  r.search_ms = median_of(s_ms);
  r.ratio = median_of(ratio);
  r.plain_cpu_ms = median_of(p_cpu);
  r.search_cpu_ms = median_of(s_cpu);
  r.cpu_ratio = median_of(cpu_ratio);
  r.turns = p_ms.size();
  // The search as if its words were new: the counts of their rows forgotten.
  std::vector<double> cold, cold_ratio;
  for (int i = 0; i < 6; ++i) {
    const bool search_first = i % 2;
    auto cold_search = [&] {
      store.fts_counts().clear();
      return time([&] { search(store, q.text, limit); });
    };
    Took s = search_first ? cold_search() : Took{};
    const Took p = time([&] { plain(store, q.text, limit); });
    if (!search_first) s = cold_search();
    cold.push_back(s.ms);
    cold_ratio.push_back(s.ms / p.ms);
  }
  r.cold_ms = median_of(cold);
  r.cold_ratio = median_of(cold_ratio);
  r.plain_peak = peak_of([&] { plain(store, q.text, limit); });
  r.search_peak = peak_of([&] {
    store.fts_counts().clear();
    search(store, q.text, limit);
  });
  return r;
}

// Each query as the first search of fresh processes, by turns: the plain
// statement, this program's search and the other programs', in an order
// that turns round from one turn to the next.
FreshRow measure_fresh(const fs::path& dir, const Query& q, uint64_t limit, size_t turns) {
  FreshRow r;
  r.name = q.name;
  const std::vector<std::string> others = other_programs();
  std::vector<std::string> programs = {"", ""};  // the plain statement, this search
  programs.insert(programs.end(), others.begin(), others.end());
  std::vector<std::vector<Fresh>> runs(programs.size());
  uint64_t want = 0;
  for (size_t i = 0; i < turns; ++i) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t at = (i + k) % programs.size();
      runs[at].push_back(fresh(dir, at == 0 ? "plain" : "search", limit, q.text, programs[at]));
    }
    if (i == 0) {
      want = runs[0][0].digest;
      r.hits = runs[0][0].hits;
    }
  }
  auto p50 = [&](size_t at, auto field) {
    std::vector<double> v;
    for (const Fresh& f : runs[at]) v.push_back(f.*field);
    return median_of(v);
  };
  auto ratios = [&](size_t at) {
    std::vector<double> v;
    for (size_t i = 0; i < turns; ++i) v.push_back(runs[at][i].ms / runs[0][i].ms);
    return v;
  };
  for (const auto& run : runs)
    for (const Fresh& f : run) r.same = r.same && f.digest == want;
  std::vector<double> peak_ratio, p_above, s_above;
  for (size_t i = 0; i < turns; ++i) {
    peak_ratio.push_back(runs[1][i].peak / runs[0][i].peak);
    p_above.push_back(runs[0][i].peak - runs[0][i].before);
    s_above.push_back(runs[1][i].peak - runs[1][i].before);
  }
  r.plain_ms = p50(0, &Fresh::ms);
  r.search_ms = p50(1, &Fresh::ms);
  r.open_ms = p50(1, &Fresh::open_ms);
  r.plain_cpu_ms = p50(0, &Fresh::cpu_ms);
  r.search_cpu_ms = p50(1, &Fresh::cpu_ms);
  const std::vector<double> mine = ratios(1);
  r.ratio = median_of(mine);
  r.worst = *std::max_element(mine.begin(), mine.end());
  r.plain_peak = p50(0, &Fresh::peak);
  r.search_peak = p50(1, &Fresh::peak);
  r.peak_ratio = median_of(peak_ratio);
  r.plain_above = median_of(p_above);
  r.search_above = median_of(s_above);
  for (size_t at = 2; at < programs.size(); ++at) {
    FreshRow::Other o;
    const std::vector<double> v = ratios(at);
    o.ms = p50(at, &Fresh::ms);
    o.open_ms = p50(at, &Fresh::open_ms);
    o.cpu_ms = p50(at, &Fresh::cpu_ms);
    o.ratio = median_of(v);
    o.worst = *std::max_element(v.begin(), v.end());
    for (const Fresh& f : runs[at]) o.same = o.same && f.digest == want;
    r.others.push_back(o);
  }
  r.turns = turns;
  return r;
}

// The time of re-saving a paper's full-text rows (as a save's index step).
double save_ms(mo::store::LibraryStore& store, const Library& lib, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const int64_t id = 1 + (static_cast<int64_t>(i) * 7919) % lib.papers;
    Paper p = make_paper(id, lib.words);
    auto t0 = std::chrono::steady_clock::now();
    check(mo::store::reindex_paper_fts(store, id, p.title, p.authors, p.abstract, p.sections),
          "reindex");
    ms.push_back(seconds_since(t0) * 1000);
  }
  return median_of(ms);
}

std::vector<std::pair<int, size_t>> sizes() {
  const char* env = std::getenv("MO_BENCH_PAPERS");
  std::string s = env ? env : "10001:5000,100000:2000";
  std::vector<std::pair<int, size_t>> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    std::string one = s.substr(at, comma - at);
    size_t colon = one.find(':');
    out.emplace_back(std::stoi(one.substr(0, colon)),
                     colon == std::string::npos ? 2000 : std::stoul(one.substr(colon + 1)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string_view(argv[1]) == "--once") return run_once(argv);
    const char* saves_env = std::getenv("MO_BENCH_SAVES");
    const int saves = saves_env ? std::atoi(saves_env) : 40;
    fmt::print("schema version {}, {} cores\n", mo::store::supported_schema_version(),
               std::thread::hardware_concurrency());
    const char* warm_env = std::getenv("MO_BENCH_WARM");
    const bool warm = !warm_env || std::string_view(warm_env) != "0";
    const char* library_env = std::getenv("MO_BENCH_LIBRARY");
    for (auto [papers, words] : sizes()) {
      fmt::print(stderr, "[{} papers of {} words] opening\n", papers, words);
      Library lib;
      if (library_env) {
        lib.papers = papers;
        lib.words = words;
        lib.dir = library_env;
        lib.how = "given";
        lib.store = check(mo::store::open_store(lib.dir), "open");
        lib.bytes = database_bytes(lib.dir);
      } else {
        lib = open_library(papers, words);
      }
      int64_t rows = 0;
      check(lib.store->read([&](mo::sql::Connection& c) -> mo::store::StoreResult<mo::Unit> {
              MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM paper_fts_rows"));
              MO_TRY(st.step());
              MO_TRY_ASSIGN(rows, st.get_i64(0));
              return mo::Unit{};
            }),
            "rows");
      fmt::print("\n{} papers of about {} words ({} full-text rows): {} in {:.1f} s, database {:.0f} MB\n",
                 papers, words, rows, lib.how, lib.seconds, static_cast<double>(lib.bytes) / 1e6);
      if (saves > 0 && warm && !library_env)
        fmt::print("re-saving one paper's full-text rows: p50 {:.1f} ms ({} papers)\n",
                   save_ms(*lib.store, lib, saves), saves);
      const double load_before = load_average();
      std::vector<Row> table;
      for (const Query& q : warm ? queries(*lib.store, lib) : std::vector<Query>{}) {
        fmt::print(stderr, "  {}\n", q.name);
        table.push_back(measure(*lib.store, q, 30));
      }
      if (warm)
        fmt::print("load average {:.1f} before, {:.1f} after; limit 30\n", load_before,
                   load_average());
      if (warm)
        fmt::print("| query | hits | differences | plain p50 ms | search p50 ms | search ÷ plain | "
                   "CPU ms plain → search | CPU ratio | words new: search ms, ÷ plain | turns | "
                   "heap MB plain → search | resident MB plain → search |\n"
                   "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
      for (const Row& r : table)
        fmt::print("| {} | {} | {} | {:.3g} | {:.3g} | {:.2f} | {:.3g} → {:.3g} | {:.2f} | {:.3g}, {:.2f} | {} | "
                   "{:.1f} → {:.1f} | {:.1f} → {:.1f} |\n",
                   r.name, r.hits, r.diffs, r.plain_ms, r.search_ms, r.ratio, r.plain_cpu_ms,
                   r.search_cpu_ms, r.cpu_ratio, r.cold_ms, r.cold_ratio, r.turns, r.plain_peak.heap / 1e6,
                   r.search_peak.heap / 1e6, r.plain_peak.resident / 1e6,
                   r.search_peak.resident / 1e6);
      for (const Row& r : table)
        if (r.name.starts_with("pasted") || r.name == "rare word")
          fmt::print("  {}: {}\n", r.name, r.text.size() > 300 ? r.text.substr(0, 300) + "…" : r.text);
      std::fflush(stdout);
      const char* fresh_env = std::getenv("MO_BENCH_FRESH");
      const size_t fresh_turns = fresh_env ? std::stoul(fresh_env) : 5;
      if (fresh_turns == 0) continue;
      // The children open the library themselves.
      const auto qs = queries(*lib.store, lib);
      lib.store.reset();
      const double fresh_load = load_average();
      std::vector<FreshRow> fresh_table;
      for (const Query& q : qs) {
        fmt::print(stderr, "  fresh: {}\n", q.name);
        if (!warm && (q.name.starts_with("pasted") || q.name == "rare word"))
          fmt::print("  {}: {}\n", q.name, q.text);
        fresh_table.push_back(measure_fresh(lib.dir, q, 30, fresh_turns));
      }
      fmt::print("\nfirst search of a fresh process, the opening included (the plain "
                 "statement on a connection of its own); load average {:.1f} before, {:.1f} "
                 "after; limit 30\n", fresh_load, load_average());
      const std::vector<std::string> others = other_programs();
      std::string head = "| query | hits | answers equal | plain ms | search ms (opening) | "
                         "search ÷ plain (p50, worst) | CPU ms plain → search |";
      std::string rule = "|---|---|---|---|---|---|---|";
      for (const std::string& o : others) {
        head += fmt::format(" {}: ms (opening), ÷ plain (p50, worst), CPU ms |", o);
        rule += "---|";
      }
      fmt::print("{} peak resident MB plain → search | ÷ | above the start MB plain → search | "
                 "turns |\n{}---|---|---|---|\n", head, rule);
      for (const FreshRow& r : fresh_table) {
        std::string line = fmt::format(
            "| {} | {} | {} | {:.3g} | {:.3g} ({:.2g}) | {:.2f}, {:.2f} | {:.3g} → {:.3g} |",
            r.name, r.hits, r.same ? "yes" : "NO", r.plain_ms, r.search_ms, r.open_ms, r.ratio,
            r.worst, r.plain_cpu_ms, r.search_cpu_ms);
        for (const FreshRow::Other& o : r.others)
          line += fmt::format(" {:.3g} ({:.2g}), {:.2f}, {:.2f}, {:.3g} |", o.ms, o.open_ms,
                              o.ratio, o.worst, o.cpu_ms);
        fmt::print("{} {:.1f} → {:.1f} | {:.2f} | {:.1f} → {:.1f} | {} |\n", line,
                   r.plain_peak / 1e6, r.search_peak / 1e6, r.peak_ratio, r.plain_above / 1e6,
                   r.search_above / 1e6, r.turns);
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_search: {}\n", e.what());
    return 1;
  }
  return 0;
}
