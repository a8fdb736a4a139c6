// The store's full-text index at library scale: paper_id is an unindexed
// column of paper_fts, so every "WHERE paper_id = ?1" (re-indexing a paper,
// removing a paper) reads the whole table. These benchmarks put a number on
// that with 100,000 section rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/store/fulltext.h"
#include "temp_library.h"

namespace {

using mo::offline::MarkdownSection;
using mo::store::StorePtr;

constexpr int kPapers = 1000;
constexpr int kSectionsPerPaper = 100;  // 100,000 section rows in all

std::vector<MarkdownSection> sections_for(int64_t paper_id) {
  std::vector<MarkdownSection> out;
  out.reserve(kSectionsPerPaper);
  for (int i = 0; i < kSectionsPerPaper; ++i) {
    out.push_back({"Section " + std::to_string(i),
                   "Paper " + std::to_string(paper_id) +
                       " discusses transformers, graphs and the convergence of stochastic "
                       "gradient methods under heavy-tailed noise, section " +
                       std::to_string(i) + ".",
                   static_cast<uint64_t>(i) * 800});
  }
  return out;
}

// One library with 1,000 papers of 100 sections each, built once per process.
struct Library : mo::bench::TempLibrary {
  Library() {
    for (int64_t id = 1; id <= kPapers; ++id) {
      auto secs = sections_for(id);
      if (!mo::store::reindex_paper_fts(*store, id, "Title " + std::to_string(id), "A. Author",
                                        "An abstract.", secs))
        throw std::runtime_error("indexing failed");
    }
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// Re-indexing one paper: the delete of its old rows plus 101 inserts, in one
// transaction, as a re-save does.
void BM_ReindexOnePaper(benchmark::State& state) {
  Library& lib = library();
  auto secs = sections_for(kPapers / 2);
  for (auto _ : state) {
    auto r = mo::store::reindex_paper_fts(*lib.store, kPapers / 2, "Title", "A. Author",
                                          "An abstract.", secs);
    if (!r) state.SkipWithError("reindex failed");
  }
  state.counters["rows"] = static_cast<double>(kPapers * (kSectionsPerPaper + 1));
}
BENCHMARK(BM_ReindexOnePaper)->Unit(benchmark::kMillisecond);

// The delete alone ("DELETE FROM paper_fts WHERE paper_id = ?1"), as removing
// a paper runs it; the rows are put back outside the timed part.
void BM_DeleteOnePapersRows(benchmark::State& state) {
  Library& lib = library();
  auto secs = sections_for(kPapers / 3);
  for (auto _ : state) {
    auto r = lib.store->with([&](mo::sql::Connection& c) -> mo::sql::SqlResult<mo::Unit> {
      MO_TRY_ASSIGN(auto st, c.prepare("DELETE FROM paper_fts WHERE paper_id = ?1"));
      MO_TRY(st.bind(1, static_cast<int64_t>(kPapers / 3)));
      return st.run();
    });
    if (!r) state.SkipWithError("delete failed");
    state.PauseTiming();
    mo::store::reindex_paper_fts(*lib.store, kPapers / 3, "Title", "A. Author", "An abstract.",
                                 secs);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteOnePapersRows)->Unit(benchmark::kMillisecond);

// The scan alone: the same delete for a paper that has no rows.
void BM_DeleteScanOnly(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    auto r = lib.store->with([&](mo::sql::Connection& c) -> mo::sql::SqlResult<mo::Unit> {
      MO_TRY_ASSIGN(auto st, c.prepare("DELETE FROM paper_fts WHERE paper_id = ?1"));
      MO_TRY(st.bind(1, static_cast<int64_t>(kPapers + 1)));
      return st.run();
    });
    if (!r) state.SkipWithError("delete failed");
  }
}
BENCHMARK(BM_DeleteScanOnly)->Unit(benchmark::kMillisecond);

// For scale: a full-text query over the same table, served by the index.
void BM_MatchOnePapersText(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    auto n = lib.store->with([&](mo::sql::Connection& c) -> mo::sql::SqlResult<int64_t> {
      MO_TRY_ASSIGN(auto st, c.prepare("SELECT count(*) FROM paper_fts WHERE paper_fts MATCH ?1"));
      MO_TRY(st.bind(1, "heavy AND tailed AND \"section 7\""));
      MO_TRY(st.step());
      return st.get_i64(0);
    });
    if (!n) state.SkipWithError("match failed");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MatchOnePapersText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
