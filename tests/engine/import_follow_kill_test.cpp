// Killing the program while it follows an accepted import: the helper
// program (tests/hold) has sent the folder's PDFs and waits on a poll of the
// project's imports that never comes back. After a restart nothing is sent
// again, and the next pass follows the PDFs to the end.
#include <gtest/gtest.h>

#include "app/core_fixture.h"
#include "core/engine/engine.h"
#include "core/engine/pdf_entries.h"
#include "import_fixture.h"
#include "support/held_process.h"
#include "support/http_fixture.h"
#include "support/import_service.h"

using namespace mo;
using mo::testing::CoreHarness;
using mo::testing::HeldProcess;
using mo::testing::HttpFixture;
using mo::testing::ImportService;
namespace fs = std::filesystem;

TEST(ImportFlow, KilledWhileFollowingResendsNothing) {
  HttpFixture http;
  ImportService service(http, 7, "/api");
  service.script("GET /projects/7/imports", {ImportService::Scripted::stalled()});

  CoreHarness h;
  const fs::path folder = h.dir / "f";
  const std::vector<std::string> pdfs = {"2301.00002.pdf", "2301.00003.pdf", "sub/2301.00004.pdf"};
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
    ASSERT_TRUE(mo::testing::eventually(
        [&] { return service.count("GET /projects/7/imports") > 0; }))
        << child.output();
    child.kill();
  }
  http.release_stalls();
  ASSERT_EQ(service.posted().size(), 1u);

  auto identifier = std::make_shared<mo::testing::FakeIdentifier>();
  mo::testing::open_against_site(h, http.base_url(), identifier);

  auto report = h.core->sync_engine->run_link_pass(link, false, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, app::RunOutcome::completed());
  EXPECT_TRUE(report->details["errors"].empty()) << report->details.dump();
  EXPECT_EQ(identifier->count(), 0u);
  EXPECT_EQ(service.posted().size(), 1u);  // nothing posted again
  auto entries = engine::load_pdf_entries(*h.core->store, link);
  ASSERT_EQ(entries.size(), pdfs.size());
  for (const auto& e : entries) EXPECT_EQ(e.record.state, sync::PdfState::Added) << e.path();
}
