// The offline library's search at library scale: 10,000 saved papers (a
// header row and eight sections each, 90,000 full-text rows) searched the way
// the library page searches, reporting the latency per search at the median
// and the 99th percentile.
//   ./build/bench/bench_offline
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/offline/search.h"
#include "core/store/fulltext.h"
#include "core/base/sqlite.h"
#include "core/store/store.h"
#include "temp_library.h"

namespace {

using mo::store::StorePtr;

constexpr int kPapers = 10'000;
constexpr int kSectionsPerPaper = 8;
constexpr int kWordsPerSection = 120;

// A vocabulary with a Zipf-like use: a few words everywhere, most rare.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {
        "network",  "learning", "model",     "gradient", "graph",    "training", "neural",
        "data",     "results",  "method",    "deep",     "loss",     "optimal",  "convex",
        "sampling", "bayesian", "inference", "kernel",   "attention", "transformer",
        "sparse",   "matrix",   "spectral",  "robust",   "adversarial", "diffusion",
        "quantum",  "protein",  "genome",    "climate",  "galaxy",   "lattice"};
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

struct Library : mo::bench::TempLibrary {
  Library() {
    // Filled in one transaction with the rows reindex_paper_fts writes (a
    // header row, then the sections from index 0): saving 10,000 papers one
    // by one would spend minutes on the per-paper delete, which bench_store
    // measures, before the first search.
    auto filled = store->with([&](mo::sql::Connection& c) -> mo::sql::SqlResult<mo::Unit> {
      MO_TRY_ASSIGN(auto tx, mo::sql::Transaction::begin(c));
      MO_TRY_ASSIGN(auto paper, c.prepare("INSERT INTO papers(id, title, authors, abstract) "
                                          "VALUES (?1, ?2, ?3, ?4)"));
      MO_TRY_ASSIGN(auto header, c.prepare(
          "INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, "
          "section_index, section_start) VALUES (?1, ?2, ?3, '', '', ?4, -1, 0)"));
      MO_TRY_ASSIGN(auto section, c.prepare(
          "INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, "
          "section_index, section_start) VALUES ('', '', '', ?1, ?2, ?3, ?4, ?5)"));
      std::mt19937_64 rng(42);
      for (int64_t id = 1; id <= kPapers; ++id) {
        std::string title = "Paper " + std::to_string(id) + " on " + random_text(rng, 6);
        std::string authors = "A. Author, B. Author";
        std::string abstract = random_text(rng, 60);
        MO_TRY(paper.reset());
        MO_TRY(paper.bind_all(id, title, authors, abstract));
        MO_TRY(paper.run());
        MO_TRY(header.reset());
        MO_TRY(header.bind_all(title, authors, abstract, id));
        MO_TRY(header.run());
        for (int64_t i = 0; i < kSectionsPerPaper; ++i) {
          MO_TRY(section.reset());
          MO_TRY(section.bind_all("Section " + std::to_string(i),
                                  random_text(rng, kWordsPerSection), id, i, i * 900));
          MO_TRY(section.run());
        }
      }
      return tx.commit();
    });
    if (!filled) throw std::runtime_error(filled.error().message);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// Runs `query` once per iteration with the page's default limit and reports
// the per-search latency percentiles in microseconds.
void run_search(benchmark::State& state, const std::string& query, uint64_t limit) {
  Library& lib = library();
  std::vector<double> micros;
  size_t hits = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = mo::offline::offline_search_blocking(*lib.store, query, limit);
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError("search failed");
      return;
    }
    hits = r->size();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    benchmark::DoNotOptimize(r);
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    if (micros.empty()) return 0.0;
    auto i = static_cast<size_t>(p * static_cast<double>(micros.size() - 1) + 0.5);
    return micros[std::min(i, micros.size() - 1)];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["papers"] = kPapers;
}

void BM_SearchCommonPrefix(benchmark::State& s) { run_search(s, "netw", 20); }
void BM_SearchTwoWords(benchmark::State& s) { run_search(s, "gradient conv", 20); }
void BM_SearchThreeCommonWords(benchmark::State& s) { run_search(s, "deep neural network", 20); }
void BM_SearchRareWord(benchmark::State& s) { run_search(s, "term4321", 20); }
void BM_SearchNoMatch(benchmark::State& s) { run_search(s, "zebra crossing", 20); }
void BM_SearchCommonPrefixLimit100(benchmark::State& s) { run_search(s, "netw", 100); }

// Searches for words in nearly every row rank nearly every row, so they are
// slow: a fixed count of runs keeps the percentiles meaningful.
BENCHMARK(BM_SearchCommonPrefix)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SearchThreeCommonWords)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchCommonPrefixLimit100)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
