// Killing the program while an import pass waits for the project: the
// helper program (tests/hold) has identified and recorded the folder's PDFs
// and is reading the project from a service that never answers. After a
// restart nothing is lost, nothing is recorded twice and nothing is read
// again.
#include <gtest/gtest.h>

#include "app/core_fixture.h"
#include "core/engine/engine.h"
#include "core/engine/link_summary.h"
#include "core/engine/pdf_entries.h"
#include "import_fixture.h"
#include "support/held_process.h"
#include "support/http_fixture.h"
#include "support/import_service.h"

using namespace mo;
using mo::testing::CoreHarness;
using mo::testing::HeldProcess;
using mo::testing::HttpFixture;
namespace fs = std::filesystem;

TEST(ImportPass, KilledMidPassNothingLostOrDuplicated) {
  HttpFixture http;
  mo::testing::ImportService service(http, 7, "/api");
  service.script("GET /projects/7", {mo::testing::ImportService::Scripted::stalled()});

  CoreHarness h;
  const fs::path folder = h.dir / "f";
  const std::vector<std::string> pdfs = {"2301.00002.pdf", "2301.00003.pdf", "sub/2301.00004.pdf",
                                         "notes.pdf"};
  for (const std::string& p : pdfs) {
    fs::create_directories((folder / p).parent_path());
    mo::testing::write_file(folder / p, mo::testing::test_pdf(p));
  }
  int64_t link = h.add_link(folder, {true, false, false}, 7);
  h.core->shutdown();
  h.core.reset();

  {
    HeldProcess child(mo::testing::core_hold_program(),
                      {"--data", (h.dir / "data").string(), "--site", http.base_url(),
                       "sync-pass", std::to_string(link)});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(mo::testing::eventually([&] { return service.count("GET /projects/7") > 0; }))
        << child.output();
    child.kill();
  }
  http.release_stalls();

  auto identifier = std::make_shared<mo::testing::FakeIdentifier>();
  mo::testing::open_against_site(h, http.base_url(), identifier);

  // What the killed pass recorded is there, once per PDF, and the link is idle.
  auto rows = store::list_sync_entries(*h.core->store, link);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), pdfs.size());
  auto summary = engine::load_link_summary(*h.core, link);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->status, sync::LinkStatus::idle());
  EXPECT_EQ(summary->pdfs.found, pdfs.size());
  EXPECT_EQ(summary->being_added.size() + summary->needs_help.size(), pdfs.size());

  auto report = h.core->sync_engine->run_link_pass(link, false, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, app::RunOutcome::completed());
  EXPECT_TRUE(report->details["errors"].empty()) << report->details.dump();
  EXPECT_EQ(identifier->count(), 0u);
  auto entries = engine::load_pdf_entries(*h.core->store, link);
  ASSERT_EQ(entries.size(), pdfs.size());
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.emplace_back(e.path());
  std::vector<std::string> want = pdfs;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
}
