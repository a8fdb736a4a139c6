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
//
// Each benchmark runs its operation until about a second has passed (at
// least 3 and at most 300 times) and reports the median (p50_ms) and the
// 99th percentile; the table at the end repeats the medians.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/contexts.h"
#include "core/app/jobs.h"
#include "core/base/clock.h"
#include "core/base/sqlite.h"
#include "core/offline/library.h"
#include "core/offline/search.h"
#include "core/store/bundles.h"
#include "core/store/fts_rank.h"
#include "core/store/fulltext.h"
#include "core/store/papers.h"
#include "core/store/store.h"
#include "temp_folder.h"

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
    fs::create_directories(dir / "old");
    fs::create_directories(dir / "new");
    old_file = dir / "old" / "morsella.db";

    auto t0 = std::chrono::steady_clock::now();
    old_db = check(Connection::open(old_file.string()), "open");
    check(old_db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                      "PRAGMA foreign_keys = ON"),
          "pragmas");
    check(mo::store::run_migrations(old_db, mo::store::migrations().subspan(0, 3)), "schema 3");
    check(fill(old_db, papers), "fill");
    check(old_db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    build_s = seconds_since(t0);
    old_bytes = fs::file_size(old_file);

    fs::copy_file(old_file, dir / "new" / "morsella.db");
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
    if (std::getenv("MO_BENCH_KEEP")) {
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
};

// Runs `op` (timed) and `undo` (not timed) until about a second has passed.
Figures measure(const std::function<void()>& op, const std::function<void()>& undo = {}) {
  std::vector<double> ms;
  auto start = std::chrono::steady_clock::now();
  while (ms.size() < 300 &&
         (ms.size() < 3 ||
          std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000))) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
    if (undo) undo();
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.99), ms.size()};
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

  add("library listing", [](Library& lib, bool is_new) {
    return measure([&] {
      if (is_new)
        check(mo::store::list_offline_library(*lib.store), "listing");
      else
        check(old_listing(lib.old_db), "old listing");
    });
  });

  add("storage use (listing and total)", [](Library& lib, bool is_new) {
    return measure([&] {
      if (is_new) {
        check(mo::offline::offline_storage_blocking(*lib.store, 1ull << 40), "storage");
        return;
      }
      auto rows = check(old_listing(lib.old_db), "old listing");
      uint64_t used = 0;
      for (const auto& r : rows) used += r.bytes > 0 ? static_cast<uint64_t>(r.bytes) : 0;
      benchmark::DoNotOptimize(used);
      benchmark::DoNotOptimize(mo::offline::library_entries(rows));
    });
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

int main(int argc, char** argv) {
  register_all();
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_table();
  benchmark::Shutdown();
  return 0;
}
