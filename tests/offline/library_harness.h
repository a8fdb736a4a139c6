// An offline library over a temporary data folder, a real store and the
// real HTTP client, pointed at a loopback service: the mock site, or a test
// server that answers the mock paper's routes (so a test can replace one).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/contexts.h"
#include "core/base/clock.h"
#include "core/store/bundles.h"
#include "support/fake_credentials.h"
#include "support/http_fixture.h"
#include "support/mock_answers.h"
#include "support/temp_dir.h"

namespace mo::testing {

class LibraryHarness {
 public:
  // `api_url`: the service API's base address (no trailing slash needed).
  explicit LibraryHarness(std::string_view api_url);

  app::OfflineLibrary& lib() { return *library; }
  store::LibraryStore& db() { return *library->store; }
  std::filesystem::path bundle(int64_t paper_id) const;

  // Progress events sent since the last call.
  std::vector<app::OfflineProgress> events();

  std::optional<store::BundleRow> row(int64_t paper_id);
  std::vector<store::BundleFileRow> files(int64_t paper_id);
  // Paper ids the full-text index finds for an FTS5 query.
  std::vector<int64_t> fts_match(std::string_view query);
  int64_t fts_rows(int64_t paper_id);
  bool has_paper_row(int64_t paper_id);
  void set_cap(uint64_t bytes);

  TempDir data;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeCredentials> credentials;
  std::shared_ptr<app::OfflineLibrary> library;
  Broadcast<app::OfflineProgress>::Receiver progress;
};

// The mock paper's API routes served by a test server, each of which a test
// may replace with its own handler.
void serve_mock_paper(HttpFixture& http);

}  // namespace mo::testing
