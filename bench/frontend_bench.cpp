// Serving the program's own pages from the compiled-in table: every request
// decompresses its file afresh (nothing is cached). These put a number on
// that for the application page and the largest script.
#include <benchmark/benchmark.h>

#include <string>

#include "shell/context/app_context.h"
#include "shell/context/frontend_files.h"
#include "shell/context/page_server.h"

namespace {

using mo::shell::EmbeddedFile;
using mo::shell::kContentSecurityPolicy;

// Compares the stored, compressed sizes, so the script picked need not be the longest once served.
// On equal sizes the later entry wins, and with no .js entry the path stays empty, which the
// caller must check.
std::string largest_script() {
  std::string path;
  size_t stored = 0;
  for (const EmbeddedFile& f : mo::shell::compiled_frontend().entries())
    if (f.path.ends_with(".js") && f.stored.size() >= stored) {
      stored = f.stored.size();
      path = std::string(f.path);
    }
  return path;
}

void serve(benchmark::State& state, const std::string& path) {
  // Fetched before the loop, so only page_response and the handling of its result are timed.
  const auto frontend = mo::shell::compiled_frontend();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = mo::shell::page_response(frontend, kContentSecurityPolicy, path);
    if (r.status != 200) {
      state.SkipWithError(("not served: " + path).c_str());
      // After SkipWithError the loop has to be left by hand, or the failing request would go on
      // being run.
      break;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(path);
  // Each iteration serves the same path, so the last body's size stands for all: 1,000 iterations
  // of a 2,000-byte body count as 2,000,000 bytes, after decompression.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ServeIndexPage(benchmark::State& state) { serve(state, "/index.html"); }
void BM_ServeLaunchPage(benchmark::State& state) { serve(state, "/launch.html"); }
void BM_ServeLargestScript(benchmark::State& state) {
  std::string path = largest_script();
  if (path.empty()) {
    state.SkipWithError("the compiled-in pages have no script");
    return;
  }
  serve(state, path);
}

BENCHMARK(BM_ServeIndexPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeLaunchPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeLargestScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
