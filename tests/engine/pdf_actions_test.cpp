/*
 * Checks what the user's actions on a PDF row (typing an identifier, retrying, ignoring) store and
 * whether they start an engine pass. The tests seed a row with `Actions::pdf`, call the action and
 * read the row back through `record`. Where passes are counted, `passes` comes last, because it
 * shuts the core down. The final test instead runs an action and an engine update from two threads
 * against one row.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/core_fixture.h"
#include "core/engine/pdf_actions.h"
#include "core/engine/pdf_entries.h"

using namespace mo;
using namespace mo::engine;
using sync::PdfRecord;
using sync::PdfState;

namespace {

struct Actions {
  mo::testing::CoreHarness h;
  int64_t link = 0;
  Actions() {
    h.sign_in();
    std::filesystem::create_directories(h.dir / "f");
    link = h.add_link(h.dir / "f", {true, false, false});
  }
  void pdf(const std::string& path, const PdfRecord& r) {
    sync::ScannedFile f{path, std::string(64, 'c'), 10, 20};
    // A failed ASSERT here returns from this helper only: the failure is recorded, but the calling
    // test carries on.
    ASSERT_TRUE(save_scanned_pdf(*h.core->store, *h.core->clock, link, f, r));
  }
  PdfRecord record(const std::string& path) {
    auto row = store::get_sync_entry(*h.core->store, link, "pdf:" + path);
    // Nothing is checked before the dereferences, so the row must exist and parse; ask only for
    // paths seeded through `pdf`.
    return *sync::deserialize_pdf_record((*row)->state);
  }
  // Passes started, counted once every task has finished.
  size_t passes() {
    h.core->shutdown();
    return h.engine->count();
  }
};

PdfRecord failed_with_paper() {
  PdfRecord r;
  r.state = PdfState::Failed;
  r.ident = "arxiv:2301.00002";
  r.paper_id = 42;
  r.sent = true;
  r.detail = "the import failed";
  return r;
}

}  // namespace

TEST(PdfActions, SetIdentifierStoresTheTypedIdAndStartsAPass) {
  Actions t;
  PdfRecord help;
  help.state = PdfState::NeedsHelp;
  help.why = sync::NeedsHelpWhy::unidentified();
  t.pdf("paper.pdf", help);
  auto row = sync_set_identifier(*t.h.core, t.link, "paper.pdf", "2301.00001");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->identifier, "arxiv:2301.00001");
  EXPECT_TRUE(row->manual);
  // Starts from the defaults, so the comparison also fails if the old `why` is left behind on the
  // queued record.
  PdfRecord want;
  want.state = PdfState::Queued;
  want.ident = "arxiv:2301.00001";
  want.manual = true;
  EXPECT_EQ(t.record("paper.pdf"), want);
  auto row_file = store::get_sync_entry(*t.h.core->store, t.link, "pdf:paper.pdf");
  EXPECT_EQ((*row_file)->size, 10);  // the file's facts stay
  EXPECT_EQ(t.passes(), 1u);
}

TEST(PdfActions, RetryAndIgnore) {
  Actions t;
  t.pdf("f.pdf", failed_with_paper());
  PdfRecord ignored;
  ignored.state = PdfState::Ignored;
  t.pdf("i.pdf", ignored);

  auto retried = sync_retry_pdf(*t.h.core, t.link, "f.pdf");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->detail, std::nullopt);
  PdfRecord r = t.record("f.pdf");
  EXPECT_EQ(r.state, PdfState::Queued);
  EXPECT_EQ(r.paper_id, 42);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.detail, std::nullopt);

  // This row has no identifier, and its retry ends in NeedsHelp where f.pdf, which has one, went
  // to Queued.
  ASSERT_TRUE(sync_retry_pdf(*t.h.core, t.link, "i.pdf"));
  EXPECT_EQ(t.record("i.pdf").state, PdfState::NeedsHelp);

  auto ig = sync_ignore_pdf(*t.h.core, t.link, "f.pdf");
  ASSERT_TRUE(ig);
  EXPECT_EQ(ig->state, PdfState::Ignored);
  EXPECT_EQ(t.record("f.pdf").ident, "arxiv:2301.00002");
  EXPECT_EQ(t.passes(), 2u);  // the two retries; ignoring starts none
}

TEST(PdfActions, Refusals) {
  Actions t;
  t.pdf("Dir/Paper.pdf", failed_with_paper());
  const auto not_in_folder = app::command_error("not_found", "That PDF is not in the folder.");
  const auto bad_id = app::command_error("invalid_argument", "That is not an arXiv identifier or a DOI.");
  // Both the link and the identifier are bad here, and the identifier's error wins, so it is
  // checked before the link is looked up.
  EXPECT_EQ(sync_set_identifier(*t.h.core, t.link + 5, "x.pdf", "").error(), bad_id);
  EXPECT_EQ(sync_set_identifier(*t.h.core, t.link, "Dir/Paper.pdf", "not an id").error(), bad_id);
  // Paths match byte for byte: a change of case, a leading slash or a trailing space each miss the
  // row.
  for (const char* path : {"dir/paper.pdf", "/Dir/Paper.pdf", "Dir/Paper.pdf "})
    EXPECT_EQ(sync_retry_pdf(*t.h.core, t.link, path).error(), not_in_folder) << path;
  EXPECT_EQ(sync_ignore_pdf(*t.h.core, 0, "Dir/Paper.pdf").error(), app::invalid_id_error());
  EXPECT_EQ(sync_retry_pdf(*t.h.core, t.link + 5, "Dir/Paper.pdf").error(),
            app::command_error("not_found", "That folder is not linked."));
  EXPECT_EQ(t.record("Dir/Paper.pdf"), failed_with_paper());
  EXPECT_EQ(t.passes(), 0u);
}

// The user's ignore and the engine's update of one row, interleaved: each
// is one read-change-write under the store's lock, so every stored record
// reads back and the later write decides the state with nothing else lost.
TEST(PdfActions, ActionRacingEngineUpdateLosesNothing) {
  Actions t;
  PdfRecord sent;
  sent.state = PdfState::Queued;
  sent.ident = "doi:10.1000/race";
  sent.paper_id = 9;
  sent.sent = true;
  t.pdf("race.pdf", sent);
  constexpr int kRounds = 500;
  std::atomic<int> bad_rows{0};
  std::thread user([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!sync_ignore_pdf_blocking(*t.h.core, t.link, "race.pdf")) ++bad_rows;
  });
  std::thread engine([&] {
    for (int i = 0; i < kRounds; ++i) {
      mark_pdf_preparing(*t.h.core->store, *t.h.core->clock, t.link, "race.pdf");
      // The other thread may write between the mark and this read, so only the row's readability
      // can be asserted, not its state.
      auto row = store::get_sync_entry(*t.h.core->store, t.link, "pdf:race.pdf");
      if (!row || !*row || !sync::deserialize_pdf_record((*row)->state)) ++bad_rows;
    }
  });
  user.join();
  engine.join();
  EXPECT_EQ(bad_rows, 0);
  PdfRecord last = t.record("race.pdf");
  EXPECT_TRUE(last.state == PdfState::Ignored || last.state == PdfState::PreparingText);
  // With the state evened out, the comparison covers the rest: identifier, paper id and sent mark
  // must survive all 1000 writes.
  last.state = sent.state;
  EXPECT_EQ(last, sent);
}
