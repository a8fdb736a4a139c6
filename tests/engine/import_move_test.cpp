// A PDF renamed inside the linked folder while new PDFs arrive that sort
// before it: the pass that takes up the rename is ended early, by a kill
// or by the program's quit, while it reads the new PDFs. The renamed PDF
// must come out of the next pass with everything its record carried (the
// typed identifier, the paper id, the sent mark), and nothing it was sent
// for may be sent a second time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "app/core_fixture.h"
#include "core/engine/engine.h"
#include "core/engine/import_pass.h"
#include "core/engine/pdf_actions.h"
#include "core/engine/pdf_entries.h"
#include "import_fixture.h"
#include "support/held_process.h"
#include "support/http_fixture.h"
#include "support/import_service.h"

namespace {

using namespace mo;
using mo::testing::CoreHarness;
using mo::testing::FakeIdentifier;
using mo::testing::HeldProcess;
using mo::testing::HttpFixture;
using mo::testing::ImportService;
namespace fs = std::filesystem;

// The typed one and one named after its arXiv id, both sent by an earlier pass.
const std::string kTypedOld = "mystery.pdf";
const std::string kTypedNew = "zz-mystery.pdf";
const std::string kNamedOld = "2301.00005.pdf";
const std::string kNamedNew = "zz/2301.00005.pdf";

struct MoveHarness {
  HttpFixture http;
  ImportService service{http, 7, "/api"};
  CoreHarness h{false};
  std::shared_ptr<FakeIdentifier> identifier;
  fs::path folder = h.dir / "f";
  int64_t link = 0;
  const std::string mystery = mo::testing::test_pdf("a paper with no id printed in it");

  MoveHarness() {
    service.set_progress({"queued"});  // sent, and followed by every later pass
    open();
    fs::create_directories(folder);
    link = h.add_link(folder, {true, false, false}, 7);
  }

  // The core as the program opens it on the same data folder.
  void open() {
    identifier = std::make_shared<FakeIdentifier>();
    identifier->answer(mystery, sync::IdOutcome::unidentified());
    mo::testing::open_against_site(h, http.base_url(), identifier);
  }
  void close() {
    h.core->shutdown();
    h.core.reset();
  }

  app::RunOutcome pass(std::stop_token stop = {}) {
    auto report = h.core->sync_engine->run_link_pass(link, false, std::move(stop));
    EXPECT_TRUE(report);
    return report ? report->outcome : app::RunOutcome::completed();
  }
  std::map<std::string, sync::PdfRecord> records() {
    std::map<std::string, sync::PdfRecord> out;
    for (auto& e : engine::load_pdf_entries(*h.core->store, link))
      out.emplace(std::string(e.path()), e.record);
    return out;
  }
  void put(const std::string& path, const std::string& bytes) {
    fs::create_directories((folder / path).parent_path());
    mo::testing::write_file(folder / path, bytes);
  }

  // Both PDFs identified and sent; then both renamed, and ten new PDFs that
  // sort before the new names dropped in. The records as they were sent.
  std::pair<sync::PdfRecord, sync::PdfRecord> sent_then_renamed() {
    put(kTypedOld, mystery);
    put(kNamedOld, mo::testing::test_pdf("named"));
    EXPECT_EQ(pass(), app::RunOutcome::completed());
    EXPECT_EQ(records()[kTypedOld].state, sync::PdfState::NeedsHelp);
    auto typed = engine::sync_set_identifier_blocking(*h.core, link, kTypedOld, "10.1000/typed");
    EXPECT_TRUE(typed);
    EXPECT_EQ(pass(), app::RunOutcome::completed());
    auto before = records();
    EXPECT_TRUE(before[kTypedOld].sent && before[kTypedOld].paper_id && before[kTypedOld].manual);
    EXPECT_TRUE(before[kNamedOld].sent && before[kNamedOld].paper_id);

    fs::rename(folder / kTypedOld, folder / kTypedNew);
    fs::create_directories(folder / "zz");
    fs::rename(folder / kNamedOld, folder / kNamedNew);
    for (int i = 0; i < 10; ++i)
      put(fmt::format("a{:02}.pdf", i), mo::testing::test_pdf("new " + std::to_string(i)));
    return {before[kTypedOld], before[kNamedOld]};
  }

  // After a pass that ran to its end: each record at its new name as it was
  // sent, the old names gone, and each identifier posted once.
  void expect_kept(const std::pair<sync::PdfRecord, sync::PdfRecord>& before) {
    EXPECT_EQ(pass(), app::RunOutcome::completed());
    auto after = records();
    EXPECT_FALSE(after.contains(kTypedOld));
    EXPECT_FALSE(after.contains(kNamedOld));
    for (const auto& [path, was] : {std::pair{kTypedNew, before.first}, std::pair{kNamedNew, before.second}}) {
      ASSERT_TRUE(after.contains(path)) << path;
      const sync::PdfRecord& now = after[path];
      EXPECT_EQ(now.ident, was.ident) << path;
      EXPECT_EQ(now.manual, was.manual) << path;
      EXPECT_EQ(now.paper_id, was.paper_id) << path;
      EXPECT_TRUE(now.sent) << path;
    }
    std::map<std::string, int> posts;
    for (const auto& batch : service.posted())
      for (const std::string& id : batch) ++posts[id];
    EXPECT_EQ(posts, (std::map<std::string, int>{{"arxiv:2301.00005", 1}, {"doi:10.1000/typed", 1}}));
  }
};

TEST(ImportMove, RenamedPdfKeepsItsRecordWhenThePassIsKilled) {
  MoveHarness t;
  auto before = t.sent_then_renamed();
  t.close();
  {
    const std::string point(engine::kHookImportIdentifying);
    HeldProcess child(mo::testing::core_hold_program(),
                      {"--data", (t.h.dir / "data").string(), "--site", t.http.base_url(),
                       "--hold-at", point, "--hold-count", "3", "sync-pass", std::to_string(t.link)});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_line("held at " + point)) << child.output();
    child.kill();
  }
  t.open();
  t.expect_kept(before);
}

TEST(ImportMove, RenamedPdfKeepsItsRecordWhenThePassIsStopped) {
  MoveHarness t;
  auto before = t.sent_then_renamed();
  // The program quits while the third new PDF is read.
  std::stop_source quit;
  const size_t reads_before = t.identifier->count();
  t.identifier->before_read([&](const fs::path&) {
    if (t.identifier->count() == reads_before + 3) quit.request_stop();
  });
  t.pass(quit.get_token());
  t.identifier->before_read({});
  t.expect_kept(before);
}

}  // namespace
