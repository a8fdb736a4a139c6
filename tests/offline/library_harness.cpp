/*
 * Wires an offline library to a real store in a temporary folder, an HTTP client and fetcher, and
 * a manual clock, then lets tests inspect what it left behind. The constructor builds the parts
 * and subscribes to progress; the readers query that same store or drain that subscription.
 */
#include "offline/library_harness.h"

#include "core/api/curl_transport.h"
#include "core/base/sqlite.h"
#include "core/offline/paths.h"
#include "core/store/kv.h"
#include "core/store/papers.h"

namespace mo::testing {

LibraryHarness::LibraryHarness(std::string_view api_url)
    : clock(std::make_shared<ManualClock>(0, 1'700'000'000)),
      credentials(std::make_shared<FakeCredentials>()),
      library(std::make_shared<app::OfflineLibrary>()) {
  // The clients pace and back off through the clock; jumping over those
  // waits keeps the tests quick without sleeping.
  clock->set_auto_advance(true);
  auto opened = store::open_store(data.path());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
  library->store = *opened;
  auto transport = api::make_curl_transport();
  // The client, the fetcher and the library share one clock, and the first two share one
  // transport, so advancing the clock moves them all together.
  library->api = std::make_shared<api::ApiClient>(api_url, api::ApiSettings::test_mock(),
                                                  credentials, clock, transport);
  api::FetcherSettings fetch;
  fetch.allow_plain_http = true;
  library->fetcher = std::make_shared<api::Fetcher>(fetch, transport, clock);
  library->clock = clock;
  library->offline_root = data.path() / "offline";
  library->progress = std::make_shared<Broadcast<app::OfflineProgress>>(app::kProgressCapacity);
  // Subscribed before a test can start any work, so events() can see progress from the beginning.
  progress = library->progress->subscribe();
}

std::filesystem::path LibraryHarness::bundle(int64_t paper_id) const {
  return offline::bundle_dir(library->offline_root, paper_id);
}

// Takes what is queued and stops at the first empty read, without waiting. Events are consumed, so
// a second call returns only newer ones.
std::vector<app::OfflineProgress> LibraryHarness::events() {
  std::vector<app::OfflineProgress> out;
  while (auto e = progress.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::optional<store::BundleRow> LibraryHarness::row(int64_t paper_id) {
  auto r = store::get_bundle(db(), paper_id);
  EXPECT_TRUE(r);
  // Two layers: r fails on a store error, while the optional inside it is empty when there is no
  // such row.
  return r ? *r : std::nullopt;
}

std::vector<store::BundleFileRow> LibraryHarness::files(int64_t paper_id) {
  auto r = store::list_bundle_files(db(), paper_id);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<store::BundleFileRow>{};
}

std::vector<int64_t> LibraryHarness::fts_match(std::string_view query) {
  std::vector<int64_t> ids;
  db().with([&](sql::Connection& c) {
    // A paper with two matching rows is listed once. There is no ORDER BY, so tests should not
    // rely on the order.
    auto st = c.prepare("SELECT DISTINCT paper_id FROM paper_fts WHERE paper_fts MATCH ?1");
    EXPECT_TRUE(st);
    // Leaves only the lambda; fts_match then returns an empty list.
    if (!st) return;
    EXPECT_TRUE(st->bind(1, query));
    while (auto row = st->step()) {
      // The loop condition ends on a step error, this check when the rows run out.
      if (!*row) break;
      ids.push_back(*st->get_i64(0));
    }
  });
  return ids;
}

int64_t LibraryHarness::fts_rows(int64_t paper_id) {
  // Stays -1 if the query fails, which keeps an error apart from a real count of 0.
  int64_t n = -1;
  db().with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM paper_fts WHERE paper_id = ?1");
    // COUNT(*) yields one row even when nothing matches, so a successful step is enough before
    // reading the column.
    if (st && st->bind(1, paper_id) && st->step()) n = *st->get_i64(0);
  });
  return n;
}

bool LibraryHarness::has_paper_row(int64_t paper_id) {
  auto r = store::get_paper(db(), paper_id);
  EXPECT_TRUE(r);
  return r && r->has_value();
}

void LibraryHarness::set_cap(uint64_t bytes) {
  ASSERT_TRUE(store::kv_set(db(), store::kKeyStorageCap, std::to_string(bytes)));
}

void serve_mock_paper(HttpFixture& http) {
  // One handler answers every path, and only paper 1 and project 7 are covered; a test using other
  // ids must register its own routes.
  for (const char* path :
       {"/papers/1", "/papers/1/transcript", "/papers/1/images/fig1.png", "/papers/1/download",
        "/papers/1/insights", "/papers/1/references", "/papers/1/citations", "/projects/",
        "/projects/7", "/projects/7/evidence", "/projects/7/export"})
    http.on(path, answer_like_mock);
}

}  // namespace mo::testing
