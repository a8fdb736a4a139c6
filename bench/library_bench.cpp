// The offline library at 1,000, 10,000 and 100,000 saved papers: search,
// removing a paper's full-text rows, listing, storage, the cap check of every
// save and the job queue, each measured the way the previous schema and
// statements did it ("old") and the way the store does it now ("new"), side
// by side in one run.
//
// Per size, one library is built with the previous schema (version 3) and
// filled; a copy of it is opened with open_store, which migrates it. The old
// numbers come from the old statements on the old file, the new ones from
// the store's functions on the migrated copy. Building the 100,000-paper
// library takes minutes and a few GB in the temporary folder.
//
//   ./build/bench/bench_library
//   MO_BENCH_PAPERS=1000,10000 ./build/bench/bench_library --benchmark_filter=search
//   MO_BENCH_KEEP=1 …   keeps each library's folder (its name is printed)
//   MO_BENCH_CACHE=/var/tmp/mo-bench …   builds each library once into that
//                       folder and takes it from there in later runs
//
// Each benchmark runs its operation until about a second has passed (at
// least 3 and at most 300 times) and reports the median (p50_ms) and the
// 99th percentile; the table at the end repeats the medians.
//
// The search is also held against the way it was made before it walked the
// matches once ("two passes": a helper call per matching row, then a second
// match for the excerpts; offline_search_two_pass_blocking), on the same
// migrated library: the two are called by turns, so that both meet the same
// load, their answers are compared, and a table gives each one's median,
// the median of the per-turn ratio, each one's median CPU time (the work
// alone, where a busy machine makes calls wait for a core), the machine's
// load average before and after and the share of its time a virtual
// machine's host took meanwhile (steal), the peak of the C++ heap during one call
// of each, and the goals at 10,000 papers (one common word within 10 ms, three
// within 25, a two-letter prefix within 20, a rare word within 1) and at
// 1,000 (nothing slower than two passes).
//   MO_BENCH_PAPERS=1000,10000 ./build/bench/bench_library --benchmark_filter=paths
//
// The listing's store call and the whole offline_storage reply are compared
// with the way they were made before the listing kept its rows compact
// ("old" in their rows): a row of owned strings per paper, then an entry per
// row, a JSON value per entry, and the value's text. For these two a second
// table gives CPU time and page faults per call (the machine is shared, so
// wall time is noisy), the reply's size and the peak memory of making it,
// checked against the goals: the store call within 30 ms at 10,000 papers
// and 300 ms at 100,000; the reply within 1.5 times the store call; its
// peak memory within twice the reply's size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/app/contexts.h"
#include "core/app/jobs.h"
#include "core/base/clock.h"
#include "core/base/spare.h"
#include "core/base/sqlite.h"
#include "core/offline/library.h"
#include "core/offline/search.h"
#include "reference/search_two_pass.h"
#include "core/store/bundles.h"
#include "core/store/fts_rank.h"
#include "core/store/fulltext.h"
#include "core/store/papers.h"
#include "core/store/sql_text.h"
#include "core/store/store.h"
#include "resident.h"
#include "temp_folder.h"

// Every C++ allocation is counted, for the peak memory of a reply.
namespace {
std::atomic<size_t> g_heap_live{0};
std::atomic<size_t> g_heap_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t live = g_heap_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                malloc_usable_size(p);
  size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  g_heap_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  return counted_alloc(n);
}
void* operator new[](size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}

namespace {

namespace fs = std::filesystem;
using mo::Unit;
using mo::sql::Connection;
using mo::sql::SqlResult;

constexpr int kSectionsPerPaper = 8;
constexpr int kWordsPerSection = 120;
constexpr int kFilesPerPaper = 12;

template <class T, class E>
T check(mo::Result<T, E> r, const std::string& what) {
  if (!r) throw std::runtime_error(what);
  return std::move(*r);
}

// ---------------------------------------------------------------- the data

// A vocabulary with a Zipf-like use: a few words everywhere, most rare.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {
        "network",  "learning", "model",     "gradient",  "graph",       "training",
        "neural",   "data",     "results",   "method",    "deep",        "loss",
        "optimal",  "convex",   "sampling",  "bayesian",  "inference",   "kernel",
        "attention", "transformer", "sparse", "matrix",   "spectral",    "robust",
        "adversarial", "diffusion", "quantum", "protein", "genome",      "climate",
        "galaxy",   "lattice"};
    for (int i = 0; i < 5000; ++i) w.push_back("term" + std::to_string(i));
    return w;
  }();
  return words;
}

std::string random_text(std::mt19937_64& rng, int words) {
  const auto& vocab = vocabulary();
  // Rank r is picked with weight ~ 1/(r+1).
  static std::discrete_distribution<size_t> pick = [&] {
    std::vector<double> weights;
    for (size_t r = 0; r < vocab.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
    return std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }();
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out.push_back(' ');
    out += vocab[pick(rng)];
  }
  return out;
}

// One paper's text, the same every time it is asked for.
struct PaperText {
  std::string title;
  std::string authors = "A. Author, B. Author";
  std::string abstract;
  std::vector<mo::offline::MarkdownSection> sections;
};

PaperText paper_text(int64_t id) {
  std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919);
  PaperText t;
  t.title = "Paper " + std::to_string(id) + " on " + random_text(rng, 6);
  t.abstract = random_text(rng, 60);
  for (int i = 0; i < kSectionsPerPaper; ++i)
    t.sections.push_back({"Section " + std::to_string(i), random_text(rng, kWordsPerSection),
                          static_cast<uint64_t>(i) * 900});
  return t;
}

// The service's record as the paper row keeps it, about 1.5 kB.
std::string meta_json(int64_t id, const PaperText& t) {
  return fmt::format(
      R"({{"id":{},"title":"{}","authors":"{}","abstract":"{} {}","categories":"cs.LG stat.ML",)"
      R"("source":"arxiv","arxiv_id":"2401.{:05}","doi":null,"license":"cc-by",)"
      R"("pdf_url":"https://example.org/{}.pdf","published_date":"2024-01-15",)"
      R"("created_at":"2024-01-20T10:00:00Z","citation_count":{}}})",
      id, t.title, t.authors, t.abstract, t.abstract, id % 100000, id, id % 97);
}

// The statements of the previous version, as they ran.
constexpr const char* kOldFtsHeader =
    "INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, section_index, "
    "section_start) VALUES (?1, ?2, ?3, '', '', ?4, -1, 0)";
constexpr const char* kOldFtsSection =
    "INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, section_index, "
    "section_start) VALUES ('', '', '', ?1, ?2, ?3, ?4, ?5)";
constexpr const char* kOldFtsDelete = "DELETE FROM paper_fts WHERE paper_id = ?1";
constexpr const char* kOldSearch =
    "SELECT f.paper_id, COALESCE(p.title, ''), f.section_index, f.section_start, f.heading,\n"
    "       snippet(paper_fts, -1, char(1), char(2), char(8230), 24), bm25(paper_fts)\n"
    "FROM paper_fts f LEFT JOIN papers p ON p.id = f.paper_id\n"
    "WHERE paper_fts MATCH ?1 ORDER BY bm25(paper_fts), f.paper_id, f.section_index LIMIT ?2";
constexpr const char* kOldListing =
    "SELECT b.paper_id, COALESCE(p.title, ''), b.state,\n"
    "  COALESCE((SELECT SUM(size) FROM bundle_files f WHERE f.paper_id = b.paper_id), 0) AS "
    "bytes,\n"
    "  b.transcript_status, b.pdf_status, b.saved_at, b.checked_at,\n"
    "  COALESCE(p.authors, ''), p.published_date, p.arxiv_id, COALESCE(p.meta_json, '{}'),\n"
    "  EXISTS(SELECT 1 FROM bundle_files f WHERE f.paper_id = b.paper_id AND f.kind = "
    "'figure'),\n"
    "  b.error, b.steps_done\n"
    "FROM bundles b LEFT JOIN papers p ON p.id = b.paper_id\n"
    "ORDER BY bytes DESC, b.paper_id";
constexpr const char* kOldProjects =
    "SELECT p.id, p.name FROM project_papers pp JOIN projects p ON p.id = pp.project_id\n"
    "WHERE pp.paper_id = ?1 ORDER BY p.name, p.id";
constexpr const char* kOldOthersSize =
    "SELECT COALESCE(SUM(size), 0) FROM bundle_files WHERE paper_id != ?1";
constexpr const char* kOldJobsInState =
    "SELECT id, kind, payload, state, attempts, last_error, created_at, updated_at FROM jobs "
    "WHERE state = ?1 ORDER BY id";
constexpr const char* kOldDuplicate =
    "SELECT id FROM jobs WHERE kind = ?1 AND payload = ?2 AND state IN ('queued','running') "
    "ORDER BY id LIMIT 1";
constexpr const char* kOldInsertJob =
    "INSERT INTO jobs(kind, payload, state, created_at, updated_at) VALUES (?1, ?2, 'queued', "
    "?3, ?3)";
constexpr const char* kOldNextJob =
    "SELECT id, kind, payload, state, attempts, last_error, created_at, updated_at FROM jobs "
    "WHERE state = 'queued' ORDER BY attempts, id LIMIT 1";
constexpr const char* kMarkRunning = "UPDATE jobs SET state = 'running', updated_at = ?2 WHERE id = ?1";
constexpr const char* kPutBack = "UPDATE jobs SET state = 'queued', updated_at = ?2 WHERE id = ?1";

SqlResult<Unit> old_insert_fts(Connection& c, int64_t id, const PaperText& t) {
  MO_TRY_ASSIGN(auto header, c.prepare(kOldFtsHeader));
  MO_TRY(header.bind_all(t.title, t.authors, t.abstract, id));
  MO_TRY(header.run());
  MO_TRY_ASSIGN(auto section, c.prepare(kOldFtsSection));
  int64_t i = 0;
  for (const auto& s : t.sections) {
    MO_TRY(section.reset());
    MO_TRY(section.bind_all(s.heading, s.body, id, i, static_cast<int64_t>(s.start)));
    MO_TRY(section.run());
    ++i;
  }
  return Unit{};
}

// Files of a saved paper: the record files, the PDF and four figures.
const char* const kFileNames[kFilesPerPaper] = {
    "citations.json", "evidence.json",     "figures/fig-1.png", "figures/fig-2.png",
    "figures/fig-3.png", "figures/fig-4.png", "insights.json",  "manifest.json",
    "meta.json",      "paper.md",          "paper.pdf",         "references.json"};

SqlResult<Unit> fill(Connection& c, int papers) {
  MO_TRY_ASSIGN(auto tx, mo::sql::Transaction::begin(c));
  MO_TRY_ASSIGN(auto paper, c.prepare("INSERT INTO papers(id, title, authors, abstract, arxiv_id, "
                                      "published_date, meta_json, updated_at) VALUES (?1, ?2, ?3, "
                                      "?4, ?5, '2024-01-15', ?6, 1)"));
  MO_TRY_ASSIGN(auto bundle, c.prepare("INSERT INTO bundles(paper_id, state, transcript_status, "
                                       "pdf_status, saved_at, checked_at, steps_done, updated_at) "
                                       "VALUES (?1, 'ready', 'succeeded', 'ok', 1000, 2000, "
                                       "'meta,transcript,figures,pdf,insights,references,"
                                       "citations,evidence,index,manifest', 1)"));
  MO_TRY_ASSIGN(auto file, c.prepare("INSERT INTO bundle_files(paper_id, rel_path, kind, size, "
                                     "sha256) VALUES (?1, ?2, ?3, ?4, ?5)"));
  MO_TRY_ASSIGN(auto project, c.prepare("INSERT INTO projects(id, name, paper_count, updated_at) "
                                        "VALUES (?1, ?2, 0, 1)"));
  MO_TRY_ASSIGN(auto member, c.prepare("INSERT INTO project_papers(project_id, paper_id, position) "
                                       "VALUES (?1, ?2, ?3)"));
  MO_TRY_ASSIGN(auto job, c.prepare("INSERT INTO jobs(kind, payload, state, created_at, updated_at) "
                                    "VALUES (?1, ?2, ?3, 1, 1)"));
  const int projects = std::max(10, papers / 100);
  for (int64_t p = 1; p <= projects; ++p) {
    MO_TRY(project.reset());
    MO_TRY(project.bind_all(p, "Project " + std::to_string(p % 50)));
    MO_TRY(project.run());
  }
  std::mt19937_64 rng(42);
  const std::string sha(64, 'a');
  for (int64_t id = 1; id <= papers; ++id) {
    PaperText t = paper_text(id);
    MO_TRY(paper.reset());
    MO_TRY(paper.bind_all(id, t.title, t.authors, t.abstract, fmt::format("2401.{:05}", id),
                          meta_json(id, t)));
    MO_TRY(paper.run());
    MO_TRY(bundle.reset());
    MO_TRY(bundle.bind(1, id));
    MO_TRY(bundle.run());
    for (const char* name : kFileNames) {
      std::string_view n = name;
      const char* kind = n.starts_with("figures/") ? "figure"
                         : n == "paper.pdf"        ? "pdf"
                         : n == "paper.md"         ? "markdown"
                                                   : "json";
      auto size = static_cast<int64_t>(rng() % (n == "paper.pdf" ? 5'000'000 : 200'000));
      MO_TRY(file.reset());
      MO_TRY(file.bind_all(id, n, kind, size, sha));
      MO_TRY(file.run());
    }
    // Every paper is in one or two projects.
    for (int64_t k = 0; k < 1 + id % 2; ++k) {
      MO_TRY(member.reset());
      MO_TRY(member.bind_all((id * 31 + k * 17) % projects + 1, id, id));
      MO_TRY(member.run());
    }
    MO_TRY(old_insert_fts(c, id, t));
    // As many queued jobs as papers, of every kind, and some finished ones.
    std::string kind;
    std::string payload;
    switch (id % 4) {
      case 0: kind = "save_paper"; payload = fmt::format(R"({{"job":"save_paper","paper_id":{}}})", id); break;
      case 1: kind = "check_fresh"; payload = fmt::format(R"({{"job":"check_fresh","paper_id":{}}})", id); break;
      case 2: kind = "refresh_paper"; payload = fmt::format(R"({{"job":"refresh_paper","paper_id":{}}})", id); break;
      default: kind = "save_project"; payload = fmt::format(R"({{"job":"save_project","project_id":{}}})", id); break;
    }
    MO_TRY(job.reset());
    MO_TRY(job.bind_all(kind, payload, "queued"));
    MO_TRY(job.run());
    if (id % 10 == 0) {
      MO_TRY(job.reset());
      MO_TRY(job.bind_all(kind, payload, "done"));
      MO_TRY(job.run());
    }
  }
  return tx.commit();
}

// ---------------------------------------------------------------- one size

struct Library {
  int papers = 0;
  mo::bench::TempFolder folder;  // dropped last
  fs::path dir = folder.dir;
  fs::path old_file;
  Connection old_db;          // the previous schema, through its own statements
  mo::store::StorePtr store;  // the migrated copy, through the store
  std::shared_ptr<mo::app::OfflineLibrary> offline;
  double build_s = 0;
  double migrate_s = 0;
  double first_search_ms = 0;
  uintmax_t old_bytes = 0;
  uintmax_t new_bytes = 0;
  std::string third_word;  // a word in about a third of the rows
  double third_share = 0;

  explicit Library(int n) : papers(n) {
    // With MO_BENCH_CACHE a library is built once, into that folder, and
    // taken from there by later runs.
    const char* cache = std::getenv("MO_BENCH_CACHE");
    if (cache) dir = fs::path(cache) / std::to_string(n);
    old_file = dir / "old" / "morsella.db";
    const bool built = cache && fs::exists(old_file) && fs::exists(dir / "new" / "morsella.db");
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");

    auto t0 = std::chrono::steady_clock::now();
    old_db = check(Connection::open(old_file.string()), "open");
    check(old_db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                      "PRAGMA foreign_keys = ON"),
          "pragmas");
    if (!built) {
      check(mo::store::run_migrations(old_db, mo::store::migrations().subspan(0, 3)), "schema 3");
      check(fill(old_db, papers), "fill");
      check(old_db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    build_s = seconds_since(t0);
    old_bytes = fs::file_size(old_file);

    if (!built) fs::copy_file(old_file, dir / "new" / "morsella.db");
    t0 = std::chrono::steady_clock::now();
    store = check(mo::store::open_store(dir / "new"), "migrate");
    migrate_s = seconds_since(t0);
    new_bytes = fs::file_size(dir / "new" / "morsella.db") +
                (fs::exists(dir / "new" / "morsella.db-wal")
                     ? fs::file_size(dir / "new" / "morsella.db-wal")
                     : 0);

    offline = std::make_shared<mo::app::OfflineLibrary>();
    offline->store = store;
    offline->clock = std::make_shared<mo::ManualClock>(0, 1'700'000'000);
    offline->progress =
        std::make_shared<mo::Broadcast<mo::app::OfflineProgress>>(mo::app::kProgressCapacity);

    pick_third_word();
    t0 = std::chrono::steady_clock::now();
    check(mo::offline::offline_search_blocking(*store, "lattice", 20), "first search");
    first_search_ms = seconds_since(t0) * 1000;
  }
  ~Library() {
    offline.reset();
    store.reset();
    old_db = Connection();
    if (std::getenv("MO_BENCH_KEEP") && !std::getenv("MO_BENCH_CACHE")) {
      // For a look with other tools: the folder stays, under another name.
      fs::path kept = dir.string() + "-kept";
      std::error_code ec;
      fs::rename(dir, kept, ec);
      fmt::print(stderr, "[{} papers] kept in {}\n", papers, kept.string());
    }
  }

  static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  void pick_third_word() {
    auto count = [&](const std::string& w) {
      auto st = check(old_db.prepare("SELECT count(*) FROM paper_fts WHERE paper_fts MATCH ?1"),
                      "count");
      check(st.bind(1, "\"" + w + "\""), "bind");
      check(st.step(), "step");
      return static_cast<double>(*st.get_i64(0));
    };
    const double rows = static_cast<double>(papers) * (kSectionsPerPaper + 1);
    double best = 2;
    for (size_t i = 0; i < 32; ++i) {
      const std::string& w = vocabulary()[i];
      double share = count(w) / rows;
      if (std::abs(share - 1.0 / 3) < std::abs(best - 1.0 / 3)) {
        best = share;
        third_word = w;
      }
    }
    third_share = best;
  }
};

int64_t middle(const Library& lib) { return lib.papers / 2 + 1; }

// ---------------------------------------------------------------- the old ways

SqlResult<size_t> old_search(Connection& c, const std::string& text, int64_t limit) {
  MO_TRY_ASSIGN(auto st, c.prepare(kOldSearch));
  MO_TRY(st.bind(1, mo::offline::fts_match_expression(text)));
  MO_TRY(st.bind(2, limit));
  size_t n = 0;
  for (;;) {
    auto hit = mo::store::map_search_hit_row(st);
    if (!hit) return mo::fail(mo::sql::SqlError{1, hit.error().display()});
    if (!*hit) break;
    ++n;
  }
  return n;
}

SqlResult<std::vector<mo::store::LibraryRow>> old_listing(Connection& c) {
  std::vector<mo::store::LibraryRow> out;
  {
    MO_TRY_ASSIGN(auto st, c.prepare(kOldListing));
    for (;;) {
      auto r = mo::store::map_library_row(st);
      if (!r) return mo::fail(mo::sql::SqlError{1, r.error().display()});
      if (!*r) break;
      out.push_back(std::move(**r));
    }
  }
  MO_TRY_ASSIGN(auto projects, c.prepare(kOldProjects));
  for (auto& r : out) {
    MO_TRY(projects.reset());
    MO_TRY(projects.bind(1, r.paper_id));
    for (;;) {
      MO_TRY_ASSIGN(bool row, projects.step());
      if (!row) break;
      mo::store::LibraryProject p;
      MO_TRY_ASSIGN(p.id, projects.get_i64(0));
      MO_TRY_ASSIGN(p.name, projects.get_text(1));
      r.projects.push_back(std::move(p));
    }
  }
  return out;
}

// The listing before it kept its rows compact: the store's own statements
// (the rows come by paper id, the order bundles are kept in, with nothing
// to sort), a row of owned strings per paper, the order made by moving
// whole rows.
SqlResult<Unit> previous_read_row(const mo::sql::Statement& rows, mo::store::LibraryRow& r) {
  MO_TRY_ASSIGN(r.paper_id, rows.get_i64(0));
  MO_TRY_ASSIGN(r.title, rows.get_text(1));
  MO_TRY_ASSIGN(std::string_view state, rows.get_text_view(2));
  r.state = mo::store::bundle_state_from_text(state);
  MO_TRY_ASSIGN(r.bytes, rows.get_i64(3));
  MO_TRY_ASSIGN(r.transcript_status, rows.get_opt_text(4));
  MO_TRY_ASSIGN(r.pdf_status, rows.get_opt_text(5));
  MO_TRY_ASSIGN(r.saved_at, rows.get_opt_i64(6));
  MO_TRY_ASSIGN(r.checked_at, rows.get_opt_i64(7));
  MO_TRY_ASSIGN(r.authors, rows.get_text(8));
  MO_TRY_ASSIGN(r.published_date, rows.get_opt_text(9));
  MO_TRY_ASSIGN(r.arxiv_id, rows.get_opt_text(10));
  std::optional<std::string> kept;
  MO_TRY_ASSIGN(kept, rows.get_opt_text(15));
  if (kept) {
    r.categories = std::move(*kept);
  } else {
    MO_TRY_ASSIGN(std::string_view meta, rows.get_text_view(11));
    r.categories = mo::store::categories_from_meta(meta);
  }
  MO_TRY_ASSIGN(int64_t figures, rows.get_i64(12));
  r.has_figures = figures != 0;
  MO_TRY_ASSIGN(r.error, rows.get_opt_text(13));
  MO_TRY_ASSIGN(std::string_view steps, rows.get_text_view(14));
  r.steps_done = mo::store::count_steps(steps);
  return Unit{};
}

SqlResult<Unit> previous_attach_projects(Connection& c, std::vector<mo::store::LibraryRow>& rows) {
  std::unordered_map<int64_t, std::string> names;
  {
    MO_TRY_ASSIGN(auto st, c.prepare("SELECT id, name FROM projects"));
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(int64_t id, st.get_i64(0));
      MO_TRY_ASSIGN(names[id], st.get_text(1));
    }
  }
  if (names.empty()) return Unit{};
  std::unordered_map<int64_t, size_t> by_paper;
  by_paper.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) by_paper.emplace(rows[i].paper_id, i);
  MO_TRY_ASSIGN(auto st, c.prepare("SELECT paper_id, project_id FROM project_papers"));
  for (;;) {
    MO_TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    MO_TRY_ASSIGN(int64_t paper_id, st.get_i64(0));
    auto listed = by_paper.find(paper_id);
    if (listed == by_paper.end()) continue;
    MO_TRY_ASSIGN(int64_t project_id, st.get_i64(1));
    auto name = names.find(project_id);
    if (name == names.end()) continue;
    rows[listed->second].projects.push_back({project_id, name->second});
  }
  for (auto& r : rows) {
    if (r.projects.size() < 2) continue;
    std::sort(r.projects.begin(), r.projects.end(), [](const auto& a, const auto& b) {
      if (a.name != b.name) return a.name < b.name;
      return a.id < b.id;
    });
  }
  return Unit{};
}

mo::store::StoreResult<std::vector<mo::store::LibraryRow>> previous_listing(
    mo::store::LibraryStore& store) {
  using Rows = std::vector<mo::store::LibraryRow>;
  return store.read([&](Connection& c) -> mo::store::StoreResult<Rows> {
    MO_TRY_ASSIGN(auto tx, mo::sql::Transaction::begin(c));
    Rows out;
    {
      MO_TRY_ASSIGN(auto count, c.prepare("SELECT count(*) FROM bundles"));
      MO_TRY_ASSIGN(bool counted, count.step());
      if (counted)
        out.reserve(static_cast<size_t>(std::max<int64_t>(0, count.get_i64(0).value_or(0))));
      MO_TRY_ASSIGN(auto st, c.prepare(mo::store::library_listing_sql()));
      for (;;) {
        MO_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        MO_TRY(previous_read_row(st, out.emplace_back()));
      }
    }
    MO_TRY(previous_attach_projects(c, out));
    MO_TRY(tx.commit());
    struct Key {
      int64_t bytes;
      int64_t paper_id;
      size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) keys.push_back({out[i].bytes, out[i].paper_id, i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.bytes != b.bytes) return a.bytes > b.bytes;
      return a.paper_id < b.paper_id;
    });
    std::vector<bool> placed(out.size(), false);
    for (size_t start = 0; start < out.size(); ++start) {
      if (placed[start]) continue;
      size_t i = start;
      mo::store::LibraryRow held = std::move(out[start]);
      for (;;) {
        placed[i] = true;
        const size_t from = keys[i].index;
        if (from == start) {
          out[i] = std::move(held);
          break;
        }
        out[i] = std::move(out[from]);
        i = from;
      }
    }
    return out;
  });
}

// The offline_storage reply as it was made: rows, entries, a JSON value, its text.
std::string previous_storage_reply(mo::store::LibraryStore& store, uint64_t default_cap) {
  auto rows = check(previous_listing(store), "previous listing");
  mo::offline::StorageUse use;
  for (const auto& r : rows) use.used_bytes += r.bytes > 0 ? static_cast<uint64_t>(r.bytes) : 0;
  use.cap_bytes = mo::store::storage_cap_bytes(store, default_cap);
  use.papers = mo::offline::library_entries(rows);
  return mo::json::to_compact(mo::offline::storage_use_to_json(use));
}

// The offline_storage reply as the command makes it now.
std::string storage_reply(mo::store::LibraryStore& store, uint64_t default_cap) {
  return mo::offline::storage_use_json(
      check(mo::offline::offline_storage_blocking(store, default_cap), "storage"));
}

SqlResult<bool> old_pending(Connection& c, int64_t paper_id) {
  bool found = false;
  for (const char* state : {"queued", "running"}) {
    MO_TRY_ASSIGN(auto st, c.prepare(kOldJobsInState));
    MO_TRY(st.bind(1, state));
    for (;;) {
      MO_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      MO_TRY_ASSIGN(std::string payload, st.get_text(2));
      auto job = mo::app::parse_job_json(payload);
      if (job && job->saved_paper() == paper_id) found = true;
    }
  }
  return found;
}

SqlResult<int64_t> old_enqueue(Connection& c, const std::string& kind, const std::string& payload) {
  {
    MO_TRY_ASSIGN(auto st, c.prepare(kOldDuplicate));
    MO_TRY(st.bind_all(kind, payload));
    MO_TRY_ASSIGN(bool row, st.step());
    if (row) return st.get_i64(0);
  }
  MO_TRY_ASSIGN(auto ins, c.prepare(kOldInsertJob));
  MO_TRY(ins.bind_all(kind, payload, int64_t{5}));
  MO_TRY(ins.run());
  return c.last_insert_rowid();
}

SqlResult<int64_t> old_claim(Connection& c) {
  int64_t id = 0;
  {
    MO_TRY_ASSIGN(auto st, c.prepare(kOldNextJob));
    MO_TRY(st.step());
    MO_TRY_ASSIGN(id, st.get_i64(0));
  }
  MO_TRY_ASSIGN(auto up, c.prepare(kMarkRunning));
  MO_TRY(up.bind_all(id, int64_t{5}));
  MO_TRY(up.run());
  return id;
}

SqlResult<Unit> run_sql(Connection& c, const char* sql, int64_t a, int64_t b = 0) {
  MO_TRY_ASSIGN(auto st, c.prepare(sql));
  MO_TRY(st.bind(1, a));
  if (std::string_view(sql).find("?2") != std::string_view::npos) MO_TRY(st.bind(2, b));
  return st.run();
}

// ---------------------------------------------------------------- measuring

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  size_t runs = 0;
  double cpu_p50_ms = 0;  // this thread's CPU time
  double faults_p50 = 0;  // minor page faults of this thread
};

struct ThreadUse {
  double cpu_ms = 0;
  long faults = 0;
};

ThreadUse thread_use() {
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6,
          u.ru_minflt};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `op` (timed) and `undo` (not timed) until about a second has passed,
// at least `least` times.
Figures measure(const std::function<void()>& op, const std::function<void()>& undo = {},
                size_t least = 3) {
  std::vector<double> ms;
  std::vector<double> cpu;
  std::vector<double> faults;
  auto start = std::chrono::steady_clock::now();
  while (ms.size() < 300 && (ms.size() < least || std::chrono::steady_clock::now() - start <
                                                      std::chrono::milliseconds(1000))) {
    const ThreadUse u0 = thread_use();
    auto t0 = std::chrono::steady_clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    const ThreadUse u1 = thread_use();
    cpu.push_back(u1.cpu_ms - u0.cpu_ms);
    faults.push_back(static_cast<double>(u1.faults - u0.faults));
    if (undo) undo();
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99), ms.size(), median_of(cpu), median_of(faults)};
}

// The memory one run of `op` takes at its peak above what was in use when
// it started: allocated by C++ code, and resident (freed memory given back
// first and the high-water mark reset, so that the mark is this run's).
struct Peak {
  double heap_bytes = 0;
  double resident_bytes = 0;
};
//
// The buffers the last listing and reply left for the next (spare.h) are
// counted as this run's: they are its memory, only not fresh.
double spare_bytes() {
  return static_cast<double>(mo::store::listing_spare_bytes() + mo::spare_text().kept_bytes());
}
Peak peak_memory(const std::function<void()>& op) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const mo::bench::Resident before = mo::bench::resident();
  const double spares = spare_bytes();
  const size_t live = g_heap_live.load();
  g_heap_peak.store(live);
  op();
  const mo::bench::Resident after = mo::bench::resident();
  return {static_cast<double>(g_heap_peak.load() - live) + spares,
          after.peak - before.now + spares};
}

std::vector<int> sizes() {
  std::vector<int> out;
  const char* env = std::getenv("MO_BENCH_PAPERS");
  std::string text = env ? env : "1000,10000,100000";
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

// One library at a time: building the next one drops the last.
Library& library(int papers) {
  static std::unique_ptr<Library> current;
  if (!current || current->papers != papers) {
    current.reset();
    current = std::make_unique<Library>(papers);
    fmt::print(stderr,
               "[{} papers] built in {:.1f} s ({:.0f} MB); migrated in {:.1f} s ({:.0f} MB); "
               "first search {:.1f} ms (row sizes kept: {:.1f} MB); word in a third of rows: {} "
               "({:.0f}%)\n",
               papers, current->build_s, current->old_bytes / 1e6, current->migrate_s,
               current->new_bytes / 1e6, current->first_search_ms,
               current->store->fts_lengths().memory_bytes() / 1e6, current->third_word,
               current->third_share * 100);
  }
  return *current;
}

constexpr const char* kListingRow = "library listing (store call)";
constexpr const char* kReplyRow = "offline_storage reply (listing to text)";

// The listing and the reply in more detail, for the second table.
struct Detail {
  Figures old_figures;
  Figures new_figures;
  Peak old_peak;
  Peak new_peak;
  double reply_bytes = 0;
  // The reply over the store call, from calls made by turns (so that both
  // meet the same load): the median of each pair's ratio, wall and CPU.
  double paired_wall = 0;
  double paired_cpu = 0;
};

// Each of these runs at least this many times, for medians that hold on a
// busy machine.
constexpr size_t kLeastListingRuns = 7;
std::map<std::string, std::map<int, Detail>> g_detail;

// operation → size → (old, new) medians, for the table at the end.
std::map<std::string, std::map<int, std::pair<double, double>>> g_table;
std::vector<std::string> g_rows;

using Op = std::function<Figures(Library&, bool is_new)>;

std::vector<std::pair<std::string, Op>> g_ops;

void add(const std::string& name, const Op& op) {
  g_rows.push_back(name);
  g_ops.emplace_back(name, op);
}

// Size by size, so that each library is built once.
void register_benchmarks() {
  for (int papers : sizes()) {
    for (const auto& [name, op] : g_ops) {
      for (bool is_new : {false, true}) {
        std::string label = fmt::format("{}/{}/{}", name, papers, is_new ? "new" : "old");
        benchmark::RegisterBenchmark(label.c_str(), [=, name = name, op = op](benchmark::State& state) {
          for (auto _ : state) {
            Library& lib = library(papers);
            Figures f = op(lib, is_new);
            state.SetIterationTime(f.p50_ms / 1000);
            state.counters["p50_ms"] = f.p50_ms;
            state.counters["p99_ms"] = f.p99_ms;
            state.counters["runs"] = static_cast<double>(f.runs);
            auto& cell = g_table[name][papers];
            (is_new ? cell.second : cell.first) = f.p50_ms;
          }
        })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
}

Op search(std::function<std::string(Library&)> query, int64_t limit = 20) {
  return [=](Library& lib, bool is_new) {
    std::string q = query(lib);
    return measure([&] {
      if (is_new)
        check(mo::offline::offline_search_blocking(*lib.store, q, static_cast<uint64_t>(limit)),
              "search");
      else
        check(old_search(lib.old_db, q, limit), "old search");
    });
  };
}

void register_all() {
  add("search, common word (every row matches)", search([](Library&) { return "network"; }));
  add("search, word in a third of rows", search([](Library& l) { return l.third_word; }));
  add("search, 2-letter last word (\"te\")", search([](Library&) { return "te"; }));
  add("search, rare word", search([](Library&) { return "term4321"; }));
  add("search, three common words", search([](Library&) { return "deep neural network"; }));
  add("search, no match", search([](Library&) { return "zebra crossing"; }));
  add("search, common prefix, limit 100", search([](Library&) { return "netw"; }, 100));

  add("delete one paper's full-text rows", [](Library& lib, bool is_new) {
    const int64_t id = middle(lib);
    const PaperText t = paper_text(id);
    if (is_new)
      return measure([&] { check(mo::store::delete_paper_fts(*lib.store, id), "delete"); },
                     [&] {
                       check(mo::store::reindex_paper_fts(*lib.store, id, t.title, t.authors,
                                                          t.abstract, t.sections),
                             "put back");
                     });
    return measure([&] { check(run_sql(lib.old_db, kOldFtsDelete, id), "old delete"); },
                   [&] { check(old_insert_fts(lib.old_db, id, t), "old put back"); });
  });

  add("re-index one paper (9 rows)", [](Library& lib, bool is_new) {
    const int64_t id = middle(lib) + 1;
    const PaperText t = paper_text(id);
    if (is_new)
      return measure([&] {
        check(mo::store::reindex_paper_fts(*lib.store, id, t.title, t.authors, t.abstract,
                                           t.sections),
              "reindex");
      });
    return measure([&] {
      auto tx = check(mo::sql::Transaction::begin(lib.old_db), "begin");
      check(run_sql(lib.old_db, kOldFtsDelete, id), "old delete");
      check(old_insert_fts(lib.old_db, id, t), "old insert");
      check(tx.commit(), "commit");
    });
  });

  add(kListingRow, [](Library& lib, bool is_new) {
    auto op = [&] {
      if (is_new)
        benchmark::DoNotOptimize(check(mo::store::list_offline_library(*lib.store), "listing"));
      else
        benchmark::DoNotOptimize(check(previous_listing(*lib.store), "previous listing"));
    };
    Figures f = measure(op, {}, kLeastListingRuns);
    Detail& d = g_detail[kListingRow][lib.papers];
    (is_new ? d.new_figures : d.old_figures) = f;
    (is_new ? d.new_peak : d.old_peak) = peak_memory(op);
    return f;
  });

  add(kReplyRow, [](Library& lib, bool is_new) {
    constexpr uint64_t kCap = 1ull << 40;
    std::string text;
    auto op = [&] {
      if (is_new) {
        // As the page bridge does once the web view has read a reply.
        mo::spare_text().give_back(std::move(text));
        text = storage_reply(*lib.store, kCap);
      } else {
        text = previous_storage_reply(*lib.store, kCap);
      }
    };
    Figures f = measure(op, {}, kLeastListingRuns);
    Detail& d = g_detail[kReplyRow][lib.papers];
    (is_new ? d.new_figures : d.old_figures) = f;
    if (is_new) {
      std::vector<double> wall;
      std::vector<double> cpu;
      auto once = [](const std::function<void()>& run) {
        const ThreadUse u0 = thread_use();
        auto t0 = std::chrono::steady_clock::now();
        run();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        return std::pair(ms, thread_use().cpu_ms - u0.cpu_ms);
      };
      for (size_t i = 0; i < 3 * kLeastListingRuns; ++i) {
        auto store = once([&] {
          benchmark::DoNotOptimize(check(mo::store::list_offline_library(*lib.store), "listing"));
        });
        auto reply = once(op);
        wall.push_back(reply.first / store.first);
        cpu.push_back(reply.second / store.second);
      }
      d.paired_wall = median_of(wall);
      d.paired_cpu = median_of(cpu);
    }
    std::string().swap(text);  // its memory let go, not kept for the next reply
    (is_new ? d.new_peak : d.old_peak) = peak_memory(op);
    d.reply_bytes = static_cast<double>(text.size());
    // Both ways must give the same text.
    if (is_new && text != previous_storage_reply(*lib.store, kCap))
      throw std::runtime_error("the storage replies differ");
    return f;
  });

  add("storage total alone", [](Library& lib, bool is_new) {
    return measure([&] {
      if (is_new) {
        check(mo::store::storage_used_bytes(*lib.store), "total");
        return;
      }
      auto rows = check(old_listing(lib.old_db), "old listing");
      uint64_t used = 0;
      for (const auto& r : rows) used += r.bytes > 0 ? static_cast<uint64_t>(r.bytes) : 0;
      benchmark::DoNotOptimize(used);
    });
  });

  add("cap check (other_bundles_size)", [](Library& lib, bool is_new) {
    const int64_t id = middle(lib);
    return measure([&] {
      if (is_new) {
        check(mo::store::other_bundles_size(*lib.store, id), "others");
        return;
      }
      auto st = check(lib.old_db.prepare(kOldOthersSize), "prepare");
      check(st.bind(1, id), "bind");
      check(st.step(), "step");
      benchmark::DoNotOptimize(st.get_i64(0));
    });
  });

  add("jobs_pending_for (as many queued jobs as papers)", [](Library& lib, bool is_new) {
    const int64_t id = middle(lib);
    return measure([&] {
      if (is_new)
        benchmark::DoNotOptimize(mo::app::jobs_pending_for(*lib.store, id, std::nullopt));
      else
        check(old_pending(lib.old_db, id), "old pending");
    });
  });

  add("enqueue a job already queued", [](Library& lib, bool is_new) {
    const int64_t id = (middle(lib) / 4) * 4;  // a queued save_paper job
    const auto job = mo::app::Job::save_paper(id);
    const std::string payload = mo::app::serialize_job(job);
    return measure([&] {
      if (is_new)
        check(mo::app::enqueue_job(*lib.offline, job), "enqueue");
      else
        check(old_enqueue(lib.old_db, "save_paper", payload), "old enqueue");
    });
  });

  add("enqueue a new job", [](Library& lib, bool is_new) {
    const auto job = mo::app::Job::retry_pdf(middle(lib));
    const std::string payload = mo::app::serialize_job(job);
    int64_t added = 0;
    auto remove = [&] {
      if (is_new)
        check(lib.store->with([&](Connection& c) { return run_sql(c, "DELETE FROM jobs WHERE id = ?1", added); }),
              "remove");
      else
        check(run_sql(lib.old_db, "DELETE FROM jobs WHERE id = ?1", added), "old remove");
    };
    return measure(
        [&] {
          if (is_new)
            added = check(mo::app::enqueue_job(*lib.offline, job), "enqueue").id;
          else
            added = check(old_enqueue(lib.old_db, "retry_pdf", payload), "old enqueue");
        },
        remove);
  });

  add("claim the next job", [](Library& lib, bool is_new) {
    int64_t claimed = 0;
    return measure(
        [&] {
          if (is_new)
            claimed = check(mo::app::claim_next_job(*lib.store, 5), "claim")->id;
          else
            claimed = check(old_claim(lib.old_db), "old claim");
        },
        [&] {
          if (is_new)
            check(mo::app::requeue_job(*lib.store, claimed, 5), "requeue");
          else
            check(run_sql(lib.old_db, kPutBack, claimed, 5), "old requeue");
        });
  });
}

// ---------------------------------------------------------------- search paths

// The one-minute load average.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// The machine's CPU time so far, all cores, and the part of it a host took
// for other machines (steal, on a virtual machine), in clock ticks.
struct CpuTicks {
  double total = 0;
  double steal = 0;
};
CpuTicks cpu_ticks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  CpuTicks t;
  for (int i = 0; i < 8; ++i) {
    double v = 0;
    stat >> v;
    t.total += v;
    if (i == 7) t.steal = v;
  }
  return t;
}

struct SearchQuery {
  const char* what;
  std::function<std::string(Library&)> text;
  uint64_t limit;
  double goal_ms;  // at 10,000 papers; 0: none
};

const std::vector<SearchQuery>& search_queries() {
  static const std::vector<SearchQuery> queries = {
      {"one common word (every row)", [](Library&) { return std::string("network"); }, 20, 10},
      {"word in a third of rows", [](Library& l) { return l.third_word; }, 20, 0},
      {"three common words", [](Library&) { return std::string("deep neural network"); }, 20, 25},
      {"two-letter prefix (\"te\")", [](Library&) { return std::string("te"); }, 20, 20},
      {"common prefix, limit 100", [](Library&) { return std::string("netw"); }, 100, 0},
      {"rare word", [](Library&) { return std::string("term4321"); }, 20, 1},
      {"no match", [](Library&) { return std::string("zebra crossing"); }, 20, 0},
  };
  return queries;
}

struct PathFigures {
  double two_pass_ms = 0;
  double one_walk_ms = 0;
  double ratio = 0;  // one walk ÷ two passes, median of the turns
  double two_pass_cpu_ms = 0;  // this thread's CPU time: the work, without
  double one_walk_cpu_ms = 0;  // the waits for a core of a busy machine
  size_t turns = 0;
  double two_pass_heap_mb = 0;  // C++ heap at the peak of one call (SQLite's
  double one_walk_heap_mb = 0;  // own allocations are not counted)
};

struct SearchRun {
  double load_before = 0;
  double load_after = 0;
  double steal = 0;  // share of all cores' time taken by the host meanwhile
  std::vector<PathFigures> rows;  // in search_queries() order
};
std::map<int, SearchRun> g_search_paths;

// Both ways by turns, each until about two seconds have passed (at least 7
// turns), after one call of each whose answers must agree.
PathFigures compare_paths(Library& lib, const SearchQuery& q) {
  const std::string text = q.text(lib);
  auto two_pass = [&] {
    return check(mo::offline::offline_search_two_pass_blocking(*lib.store, text, q.limit),
                 "two-pass search");
  };
  auto one_walk = [&] {
    return check(mo::offline::offline_search_blocking(*lib.store, text, q.limit), "search");
  };
  if (two_pass() != one_walk())
    throw std::runtime_error("the two searches answer differently: " + text);
  std::vector<double> old_ms;
  std::vector<double> new_ms;
  std::vector<double> ratio;
  std::vector<double> old_cpu;
  std::vector<double> new_cpu;
  struct Took {
    double ms;
    double cpu_ms;
  };
  auto time = [](const auto& op) {
    const ThreadUse u0 = thread_use();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(op());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return Took{ms, thread_use().cpu_ms - u0.cpu_ms};
  };
  auto start = std::chrono::steady_clock::now();
  while (old_ms.size() < 300 && (old_ms.size() < 7 || std::chrono::steady_clock::now() - start <
                                                           std::chrono::milliseconds(2000))) {
    // Which goes first alternates, so neither always meets a warm cache.
    const bool walk_first = old_ms.size() % 2;
    Took w = walk_first ? time(one_walk) : Took{};
    const Took o = time(two_pass);
    if (!walk_first) w = time(one_walk);
    old_ms.push_back(o.ms);
    new_ms.push_back(w.ms);
    ratio.push_back(w.ms / o.ms);
    old_cpu.push_back(o.cpu_ms);
    new_cpu.push_back(w.cpu_ms);
  }
  PathFigures f{median_of(old_ms),  median_of(new_ms),  median_of(ratio),
                median_of(old_cpu), median_of(new_cpu), old_ms.size()};
  f.two_pass_heap_mb = peak_memory([&] { two_pass(); }).heap_bytes / 1e6;
  f.one_walk_heap_mb = peak_memory([&] { one_walk(); }).heap_bytes / 1e6;
  return f;
}

void register_search_paths() {
  for (int papers : sizes()) {
    std::string label = fmt::format("search paths/{}", papers);
    benchmark::RegisterBenchmark(label.c_str(), [papers](benchmark::State& state) {
      for (auto _ : state) {
        Library& lib = library(papers);
        SearchRun& run = g_search_paths[papers];
        run.load_before = load_average();
        const CpuTicks t0 = cpu_ticks();
        run.rows.clear();
        for (const SearchQuery& q : search_queries()) run.rows.push_back(compare_paths(lib, q));
        run.load_after = load_average();
        const CpuTicks t1 = cpu_ticks();
        if (t1.total > t0.total) run.steal = (t1.steal - t0.steal) / (t1.total - t0.total);
        state.SetIterationTime(0.001);
      }
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
}

// Two calls doing the same work differ by this much from turn to turn on a
// busy machine: a ratio within it counts as not slower.
constexpr double kTurnNoise = 0.03;

void print_search_paths() {
  if (g_search_paths.empty()) return;
  fmt::print("\nSearch: two passes (before) and one walk (now), p50 ms, called by turns in one run"
             " (not slower: ratio ≤ {:.2f})\n", 1.0 + kTurnNoise);
  for (const auto& [papers, run] : g_search_paths) {
    fmt::print(
        "\n{} papers ({} rows), load average {:.1f} before and {:.1f} after, {} cores, {:.0f} % of "
        "their time taken by the host (steal)\n",
        papers, papers * (kSectionsPerPaper + 1), run.load_before, run.load_after,
        std::thread::hardware_concurrency(), run.steal * 100);
    fmt::print(
        "| search | two passes | one walk | one walk ÷ two passes | CPU two passes | CPU one walk "
        "| heap MB two passes → one walk | turns | goal |\n");
    fmt::print("|---|---|---|---|---|---|---|---|---|\n");
    const auto& queries = search_queries();
    for (size_t i = 0; i < run.rows.size(); ++i) {
      const PathFigures& f = run.rows[i];
      std::string goal = "–";
      if (papers == 10000 && queries[i].goal_ms > 0)
        goal = fmt::format("≤ {:g} ms: {} (CPU: {})", queries[i].goal_ms,
                           f.one_walk_ms <= queries[i].goal_ms ? "ok" : "MISSED",
                           f.one_walk_cpu_ms <= queries[i].goal_ms ? "ok" : "MISSED");
      else if (papers == 1000)
        goal = fmt::format("not slower: {}", f.ratio <= 1.0 + kTurnNoise ? "ok" : "MISSED");
      fmt::print("| {} | {:.3g} | {:.3g} | {:.2f} | {:.3g} | {:.3g} | {:.2f} → {:.2f} | {} | {} |\n",
                 queries[i].what, f.two_pass_ms, f.one_walk_ms, f.ratio, f.two_pass_cpu_ms,
                 f.one_walk_cpu_ms, f.two_pass_heap_mb, f.one_walk_heap_mb, f.turns, goal);
    }
  }
}

void print_table() {
  const auto ns = sizes();
  std::string head = "| operation |";
  std::string rule = "|---|";
  for (int n : ns) {
    head += fmt::format(" {} old | {} new |", n, n);
    rule += "---|---|";
  }
  fmt::print("\nMedian per operation, ms\n{}\n{}\n", head, rule);
  for (const std::string& name : g_rows) {
    auto it = g_table.find(name);
    if (it == g_table.end()) continue;
    std::string line = "| " + name + " |";
    for (int n : ns) {
      auto cell = it->second.find(n);
      if (cell == it->second.end()) {
        line += " – | – |";
        continue;
      }
      auto num = [](double v) { return v >= 100 ? fmt::format("{:.0f}", v) : fmt::format("{:.3g}", v); };
      line += fmt::format(" {} | {} |", num(cell->second.first), num(cell->second.second));
    }
    fmt::print("{}\n", line);
  }
}

}  // namespace

void print_listing_table() {
  if (g_detail.empty()) return;
  fmt::print(
      "\nThe listing and the offline_storage reply, old → new (load average {:.1f} at the end)\n",
      load_average());
  fmt::print(
      "| papers | call | wall p50 ms | CPU p50 ms | page faults | peak heap MB | peak resident MB "
      "|\n");
  fmt::print("|---|---|---|---|---|---|---|\n");
  auto mb = [](double b) { return b / 1e6; };
  for (const char* row : {kListingRow, kReplyRow}) {
    for (const auto& [papers, d] : g_detail[row]) {
      fmt::print(
          "| {} | {} | {:.1f} → {:.1f} | {:.1f} → {:.1f} | {:.0f} → {:.0f} | {:.1f} → {:.1f} | "
          "{:.1f} → {:.1f} |\n",
          papers, row, d.old_figures.p50_ms, d.new_figures.p50_ms, d.old_figures.cpu_p50_ms,
          d.new_figures.cpu_p50_ms, d.old_figures.faults_p50, d.new_figures.faults_p50,
          mb(d.old_peak.heap_bytes), mb(d.new_peak.heap_bytes), mb(d.old_peak.resident_bytes),
          mb(d.new_peak.resident_bytes));
    }
  }
  fmt::print(
      "\nGoals (new; the ratio from calls made by turns)\n| papers | store call ms (wall / CPU) | "
      "reply ÷ store call (wall / CPU) | reply MB | peak ÷ reply (heap / resident) |\n"
      "|---|---|---|---|---|\n");
  for (const auto& [papers, reply] : g_detail[kReplyRow]) {
    auto listing = g_detail[kListingRow].find(papers);
    if (listing == g_detail[kListingRow].end()) continue;
    const Figures& store = listing->second.new_figures;
    const double limit = papers <= 10000 ? 30 : 300;
    auto mark = [](bool ok) { return ok ? "ok" : "MISSED"; };
    fmt::print(
        "| {} | {:.1f} / {:.1f} ({} ≤ {:.0f}) | {:.2f} / {:.2f} ({} ≤ 1.5) | {:.1f} | {:.2f} / "
        "{:.2f} ({} ≤ 2) |\n",
        papers, store.p50_ms, store.cpu_p50_ms, mark(store.p50_ms <= limit), limit,
        reply.paired_wall, reply.paired_cpu, mark(reply.paired_wall <= 1.5),
        reply.reply_bytes / 1e6, reply.new_peak.heap_bytes / reply.reply_bytes,
        reply.new_peak.resident_bytes / reply.reply_bytes,
        mark(reply.new_peak.heap_bytes <= 2 * reply.reply_bytes));
  }
}

int main(int argc, char** argv) {
  register_all();
  register_benchmarks();
  register_search_paths();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  print_listing_table();
  print_search_paths();
  benchmark::Shutdown();
  return 0;
}
