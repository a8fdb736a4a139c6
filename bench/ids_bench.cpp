// The identifier scanners over 1 MiB of page text, and over 1 MiB texts
// built to make a careless scanner go quadratic or never end. A hostile
// text should cost about what plain page text costs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/sync/ids.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string repeated(std::string_view piece) {
  std::string out;
  out.reserve(kMiB + piece.size());
  while (out.size() < kMiB) out += piece;
  return out;
}

// Prose with numbers, a reference list with DOIs and a few arXiv ids, as
// the first pages of a paper read.
std::string page_text() {
  std::mt19937 rng(1);
  const char* words[] = {"the",   "convergence", "of",      "stochastic", "gradient", "methods",
                         "under", "noise",       "Theorem", "3.1",        "holds",    "(see",
                         "Fig.",  "2)",          "with",    "p",          "=",        "0.05,"};
  std::string out;
  out.reserve(kMiB + 256);
  size_t line = 0;
  while (out.size() < kMiB) {
    for (int i = 0; i < 12; ++i) {
      out += words[rng() % std::size(words)];
      out += ' ';
    }
    if (++line % 8 == 0) out += "doi:10.1103/PhysRevLett." + std::to_string(rng() % 100000) + ". ";
    if (line % 25 == 0) out += "arXiv:2301." + std::to_string(10000 + rng() % 89999) + "v2 [cs.LG] ";
    if (line % 40 == 0) out += "hep-th/9108001 ";
    out += '\n';
  }
  return out;
}

std::string random_bytes() {
  std::mt19937 rng(2);
  std::string out(kMiB, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

const std::string& input(int which) {
  static const std::string texts[] = {
      page_text(),
      std::string(kMiB, '7'),
      repeated("10.1234/-"),
      "10.1234/a" + std::string(kMiB, ')'),
      repeated("arXiv:"),
      random_bytes(),
  };
  return texts[which];
}

const char* kNames[] = {"page_text", "digits", "doi_dash_run", "closing_parens", "arxiv_markers",
                        "random_bytes"};

// What identification runs over a page: both scanners.
void BM_ScanPage(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto a = mo::sync::scan_arxiv_ids(text);
    auto d = mo::sync::scan_dois(text);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanPage)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// A whole metadata text: the normalisers first, then both scanners.
void BM_ScanWholeText(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto c = mo::sync::scan_ids_in_text(text, true);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanWholeText)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
