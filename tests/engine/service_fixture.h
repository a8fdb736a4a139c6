// The sync engine against a loopback import service: a real core talking
// through libcurl to an ImportService, the real engine with a stand-in PDF
// identifier, and a linked folder of generated PDFs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/core_fixture.h"
#include "core/api/curl_transport.h"
#include "core/base/url.h"
#include "core/engine/engine.h"
#include "core/engine/import_requests.h"
#include "core/sync/folder_watch.h"
#include "import_fixture.h"
#include "support/http_fixture.h"
#include "support/import_service.h"

namespace mo::testing {

struct ServiceHarness {
  HttpFixture http;
  ImportService service{http};
  std::shared_ptr<FakeIdentifier> identifier = std::make_shared<FakeIdentifier>();
  CoreHarness h{false};
  std::filesystem::path folder = h.dir / "f";
  int64_t link = 0;

  explicit ServiceHarness(const std::function<void(app::SyncSettings&)>& tune = {},
                          bool watch_folders = false) {
    app::CoreConfig config = h.config();
    if (watch_folders) config.folder_watcher = sync::make_inotify_folder_watcher();
    config.environment.api_url = *url::parse(http.base_url());
    config.api_settings = api::ApiSettings::test_mock();
    config.http = api::make_curl_transport();
    config.sync_engine = engine::link_sync_engine_maker(engine::built_in_stages(identifier));
    if (tune) tune(config.sync_settings);
    h.open_with(config);
    h.clock->set_auto_advance(true);
    h.sign_in();
    std::filesystem::create_directories(folder);
    link = h.add_link(folder, {true, false, false}, 7);
  }

  store::SyncLink the_link() { return *store::get_sync_link(*h.core->store, link); }
  app::Core& core() { return *h.core; }

  // PDF rows as a scan would leave them: each path queued with `ident`.
  void queued(const std::string& path, const std::string& ident) {
    sync::PdfRecord r;
    r.state = sync::PdfState::Queued;
    r.ident = ident;
    sync::ScannedFile f{path, std::string(64, 'a'), 1, 1};
    ASSERT_TRUE(engine::save_scanned_pdf(*h.core->store, *h.core->clock, link, f, r));
  }
  // The identifiers with one PDF each, named after them.
  engine::IdentifierPaths one_pdf_each(const std::vector<std::string>& idents) {
    engine::IdentifierPaths paths;
    for (const std::string& id : idents) {
      std::string path = id.substr(id.find(':') + 1) + ".pdf";
      for (char& c : path)
        if (c == '/') c = '_';
      queued(path, id);
      paths[id].push_back(path);
    }
    return paths;
  }
  sync::PdfRecord record(const std::string& path) {
    auto row = store::get_sync_entry(*h.core->store, link, "pdf:" + path);
    return *sync::deserialize_pdf_record((*row)->state);
  }
  void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories((folder / path).parent_path());
    write_file(folder / path, bytes);
  }
};

// "arxiv:2301.000NN" for NN = first … first + n − 1.
inline std::vector<std::string> arxiv_ids(int n, int first = 10) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("arxiv:2301.{:05}", first + i));
  return out;
}

}  // namespace mo::testing
