// The import pass at folder scale.
//   BM_NoChangePass10k  a pass (add_pdfs only) over 10,000 PDFs it already
//                       knows, none changed: scan by size and time, entries
//                       loaded, nothing rewritten, nothing read
//   BM_FindListing10k   `find DIR -type f -printf '%s %T@\n'` on the same
//                       folder, the floor a pass is compared with
//   BM_Entries100k      100,000 PDF entries loaded with their known files
//                       and records by hash; bytes_per_entry is the growth of
//                       the peak resident size over the entry count
//   ./build/bench/bench_sync
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "core/base/sqlite.h"
#include "core/engine/import_pass.h"
#include "core/engine/pdf_entries.h"
#include "core/store/sync_links.h"
#include "core/sync/link_options.h"
#include "core/sync/pdf_record.h"
#include "temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mo;

constexpr int kFolderPdfs = 10'000;
constexpr int kEntries = 100'000;

// Every PDF is read as having no identifier: known, and nothing to send.
class NothingFound final : public sync::PdfIdentifier {
 public:
  Result<sync::PdfIdentification, std::string> identify_pdf_file(const fs::path&, const pdf::PdfLimits&,
                                                                  const pdf::PdfReaderProgram&) override {
    return fail(std::string("not read in this benchmark"));
  }
};

// A core over a temporary folder with one link on a folder of 10,000 small
// PDFs in 100 sub-folders, whose entries a first pass has written.
struct KnownFolder {
  bench::TempFolder data;
  fs::path folder = data.dir / "linked";
  app::CorePtr core;
  engine::ImportPass pass{std::make_shared<NothingFound>(), nullptr};
  store::SyncLink link;

  KnownFolder() {
    for (int i = 0; i < kFolderPdfs; ++i) {
      fs::path dir = folder / ("group-" + std::to_string(i % 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("paper-" + std::to_string(i) + ".pdf"))
          << "%PDF-1.4\n% paper " << i << "\n%%EOF\n";
    }
    app::CoreConfig config;
    config.environment = app::production_environment();
    config.data_dir = data.dir / "core";
    auto opened = app::open_core(std::move(config));
    if (!opened) throw std::runtime_error(opened.error().display());
    core = *opened;
    auto id = store::insert_sync_link(*core->store, 1, folder.string(),
                                      sync::serialize_link_options({true, false, false}), 0);
    if (!id) throw std::runtime_error(id.error().display());
    link = *store::get_sync_link(*core->store, *id);
    auto first = pass.run_import_pass(*core, link, false, {});
    if (!first || first->found != kFolderPdfs) throw std::runtime_error("the first pass failed");
  }
};

KnownFolder& known_folder() {
  static KnownFolder f;
  return f;
}

void BM_NoChangePass10k(benchmark::State& state) {
  KnownFolder& f = known_folder();
  for (auto _ : state) {
    auto report = f.pass.run_import_pass(*f.core, f.link, false, {});
    if (!report || report->new_files || report->changed) state.SkipWithError("the folder changed");
    benchmark::DoNotOptimize(report);
  }
  state.counters["pdfs"] = kFolderPdfs;
}
void BM_FindListing10k(benchmark::State& state) {
  KnownFolder& f = known_folder();
  const std::string dir = f.folder.string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>("find"), const_cast<char*>(dir.c_str()),
                               const_cast<char*>("-type"), const_cast<char*>("f"),
                               const_cast<char*>("-printf"), const_cast<char*>("%s %T@\n"), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0)
      state.SkipWithError("find could not start");
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes the entries from a child process, so that filling the database
// leaves no mark on this process's peak.
void fill_entries(const fs::path& dir, int64_t link) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    auto opened = store::open_store(dir);
    if (!opened) ::_exit(1);
    sync::PdfRecord record;
    record.state = sync::PdfState::Added;
    record.ident = "arxiv:2301.00001";
    record.source = sync::IdSource::file_name();
    record.paper_id = 123456;
    record.sent = true;
    const std::string state_text = sync::serialize_pdf_record(record);
    auto filled = (*opened)->with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
      MO_TRY(c.exec("BEGIN"));
      MO_TRY_ASSIGN(auto st, c.prepare("INSERT INTO sync_entries(link_id, rel_path, size, mtime, "
                                       "sha256, remote_etag, state, updated_at) "
                                       "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, 0)"));
      char hash[65];
      for (int i = 0; i < kEntries; ++i) {
        std::snprintf(hash, sizeof hash, "%064x", i);
        std::string key =
            "pdf:group-" + std::to_string(i % 100) + "/paper-" + std::to_string(i) + ".pdf";
        MO_TRY(st.reset());
        MO_TRY(st.bind_all(link, key, int64_t{40'000 + i}, int64_t{1'700'000'000'000'000'000} + i,
                           std::string_view(hash, 64), state_text));
        MO_TRY(st.run());
      }
      return c.exec("COMMIT");
    });
    ::_exit(filled ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("filling failed");
}

void BM_Entries100k(benchmark::State& state) {
  bench::TempFolder temp;
  const fs::path dir = temp.dir;
  int64_t link = 0;
  {
    auto opened = store::open_store(dir);
    if (!opened) throw std::runtime_error(opened.error().display());
    link = *store::insert_sync_link(**opened, 1, "/nowhere", "{}", 0);
  }
  fill_entries(dir, link);
  auto opened = store::open_store(dir);
  if (!opened) throw std::runtime_error(opened.error().display());
  store::LibraryStore& db = **opened;

  for (auto _ : state) {
    const long before = peak_rss_kib();
    std::vector<engine::PdfEntry> entries = engine::load_pdf_entries(db, link);
    std::vector<sync::ScannedFile> known;
    known.reserve(entries.size());
    for (const auto& e : entries)
      if (auto k = engine::known_file_from_entry(e)) known.push_back(std::move(*k));
    auto by_hash = engine::records_by_hash(entries);
    const long after = peak_rss_kib();
    if (entries.size() != kEntries) state.SkipWithError("entries missing");
    state.counters["bytes_per_entry"] =
        static_cast<double>(after - before) * 1024.0 / static_cast<double>(kEntries);
    benchmark::DoNotOptimize(by_hash);
  }
  opened->reset();
}

// Once, and first: the peak only grows, so a later or second round would
// measure what others left.
BENCHMARK(BM_Entries100k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NoChangePass10k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindListing10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
