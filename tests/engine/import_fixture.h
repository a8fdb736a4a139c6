// The import pass on a real store and a real linked folder, with a fake PDF
// identifier, fake import requests and the core's scripted HTTP transport.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/core_fixture.h"
#include "core/api/curl_transport.h"
#include "core/engine/engine.h"
#include "core/engine/import_pass.h"
#include "core/mock/mock_api.h"
#include "core/store/kv.h"
#include "support/fake_identifier.h"
#include "support/fake_import_requests.h"
#include "support/test_pdf.h"

namespace mo::testing {

// A small PDF whose bytes differ with `words`.
inline std::string test_pdf(const std::string& words) {
  return mo::test::pdf_with_pages({"BT /F1 12 Tf 72 720 Td (" + words + ") Tj ET"});
}

// The mock service's project 7 (one paper, arXiv 2301.00001, id 1): what the
// service answers unless a test scripts otherwise.
inline std::string mock_project_reply() {
  return mock::route_mock_api("/api/projects/7", "")->body;
}

// Opens the harness's core as the program (and the kill tests' helper)
// opens one against a site: the real engine and HTTP client, PDFs read by
// `identifier`, the service at `site` + "/api", signed in.
inline void open_against_site(CoreHarness& h, const std::string& site,
                              std::shared_ptr<FakeIdentifier> identifier) {
  app::CoreConfig config = h.config();
  config.environment = app::test_mock_environment(site);
  config.api_settings = api::ApiSettings::test_mock();
  config.http = api::make_curl_transport();
  config.sync_engine = engine::link_sync_engine_maker(engine::built_in_stages(std::move(identifier)));
  h.open_with(config);
  h.clock->set_auto_advance(true);
  h.sign_in();
}

struct ImportHarness {
  CoreHarness h;
  std::shared_ptr<FakeIdentifier> identifier = std::make_shared<FakeIdentifier>();
  std::shared_ptr<FakeImportRequests> requests = std::make_shared<FakeImportRequests>();
  engine::ImportPass pass{identifier, requests};
  std::filesystem::path folder = h.dir / "f";
  int64_t link = 0;

  ImportHarness() {
    h.clock->set_auto_advance(true);  // the client paces its requests on the clock
    h.sign_in();
    h.http->set_default(FakeReply::json(200, mock_project_reply()));
    std::filesystem::create_directories(folder);
    link = h.add_link(folder, {true, false, false}, 7);
  }

  engine::StageResult<engine::UpReport> run(bool confirmed = false) {
    auto l = store::get_sync_link(*h.core->store, link);
    EXPECT_TRUE(l);
    return pass.run_import_pass(*h.core, *l, confirmed, {});
  }
  void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories((folder / path).parent_path());
    write_file(folder / path, bytes);
  }

  // Every PDF entry's record, by path.
  std::map<std::string, sync::PdfRecord> records() {
    std::map<std::string, sync::PdfRecord> out;
    for (auto& e : engine::load_pdf_entries(*h.core->store, link))
      out.emplace(std::string(e.path()), e.record);
    return out;
  }
  std::optional<store::SyncEntry> row(const std::string& path) {
    auto r = store::get_sync_entry(*h.core->store, link, "pdf:" + path);
    return r ? *r : std::nullopt;
  }

  // The core opened again on the same data folder with room for `max_files` PDFs a scan.
  void reopen_with_max_files(uint64_t max_files) {
    h.core->shutdown();
    h.core.reset();
    app::CoreConfig config = h.config();
    config.sync_settings.scan_limits.max_files = max_files;
    h.open_with(std::move(config));
  }
};

}  // namespace mo::testing
