// Whole passes of the real engine against the loopback import service: the
// confirmation asked for and given, a sign-in lost between batches, and a
// PDF replaced while its import is followed.
#include <gtest/gtest.h>

#include "core/app/notice.h"
#include "core/app/sync_runs.h"
#include "core/app/watchers.h"
#include "core/engine/link_summary.h"
#include "core/engine/links.h"
#include "core/engine/pdf_actions.h"
#include "core/store/kv.h"
#include "engine_fixture.h"
#include "service_fixture.h"

using namespace mo;
using namespace mo::engine;
using mo::testing::ServiceHarness;
using mo::testing::test_pdf;
using sync::PdfState;

TEST(ImportFlow, ConfirmationNoticeAndConfirmedPass) {
  ServiceHarness t;
  for (int i = 0; i < 12; ++i) t.put(fmt::format("2301.{:05}.pdf", 10 + i), test_pdf(std::to_string(i)));

  auto first = app::sync_link_once(t.core(), t.link, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->awaiting_confirmation, 12u);
  EXPECT_EQ(first->details["up"]["pending"]["new_to_library"], 12);
  EXPECT_TRUE(t.service.posted().empty());
  auto notices = t.h.notifier->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, app::kSyncConfirmTitle);
  EXPECT_TRUE(notices[0].body.starts_with("Adding 12 papers")) << notices[0].body;

  // The same question again is not raised twice.
  ASSERT_TRUE(app::sync_link_once(t.core(), t.link, false));
  EXPECT_EQ(t.h.notifier->notices().size(), 1u);

  auto confirmed = sync_confirm(t.core(), t.link);
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ((*confirmed)["outcome"], json::OrderedJson({{"outcome", "completed"}}));
  EXPECT_EQ((*confirmed)["up"]["sent"], 12);
  EXPECT_TRUE((*confirmed)["up"]["pending"].is_null());
  EXPECT_EQ(t.service.posted().size(), 1u);
  EXPECT_FALSE(*store::kv_get(*t.h.core->store, store::sync_key("pending", t.link)));
  for (const auto& e : load_pdf_entries(*t.h.core->store, t.link))
    EXPECT_EQ(e.record.state, PdfState::Added) << e.path();

  // Ids are checked before anything runs; a core that cannot sync answers offline.
  EXPECT_EQ(sync_confirm(t.core(), 0).error().code, "invalid_argument");
  t.h.sign_out();
  session::clear_cached_credentials(*t.h.core->session);
  auto offline = sync_confirm(t.core(), t.link);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), (app::CommandError{"offline",
                                                "Sync is paused: sign in and check your internet connection."}));
}

TEST(ImportFlow, SignedOutMidBatchPauses) {
  ServiceHarness t([](app::SyncSettings& s) { s.confirm_above = 100; });
  for (int i = 0; i < 30; ++i) t.put(fmt::format("2301.{:05}.pdf", 10 + i), test_pdf(std::to_string(i)));
  // The first batch is the service's own; the second is refused, and so is
  // the retry after a renewed sign-in.
  const mo::testing::ImportService::Scripted unauthorized{401, R"({"detail":"Not authenticated"})"};
  t.service.script("POST /projects/7/imports", {{0, ""}, unauthorized, unauthorized});
  auto report = app::sync_link_once(t.core(), t.link, false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, app::RunOutcome::paused(sync::PauseReason::SignedOut));
  auto notices = t.h.notifier->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, app::kSyncPausedTitle);
  // The PDFs of the second batch are as the scan left them.
  auto r = t.record("2301.00039.pdf");
  EXPECT_EQ(r.state, PdfState::Queued);
  EXPECT_FALSE(r.sent);
  EXPECT_FALSE(r.waiting);
}

TEST(ImportFlow, PdfReplacedWhileFollowedIsSentAgain) {
  ServiceHarness t;
  t.service.set_progress({"queued", "queued", "queued", "chunked"});
  t.put("2301.00010.pdf", test_pdf("first"));
  ASSERT_TRUE(app::sync_link_once(t.core(), t.link, false));
  auto followed = t.record("2301.00010.pdf");
  ASSERT_TRUE(followed.sent);
  ASSERT_EQ(followed.state, PdfState::Queued);

  const std::string other = test_pdf("another paper under the same name");
  t.identifier->answer(other, sync::IdOutcome::matched(
                                  {sync::IdKind::Arxiv, "2301.00099", sync::IdSource::on_page(1)}));
  t.put("2301.00010.pdf", other);
  ASSERT_TRUE(app::sync_link_once(t.core(), t.link, false));
  EXPECT_EQ(t.service.posted(),
            (std::vector<std::vector<std::string>>{{"arxiv:2301.00010"}, {"arxiv:2301.00099"}}));
  auto r = t.record("2301.00010.pdf");
  EXPECT_EQ(r.ident, "arxiv:2301.00099");
  EXPECT_EQ(r.paper_id, 1001);  // the old import (paper 1000, now chunked) left it alone
  EXPECT_EQ(r.state, PdfState::Queued);
}

TEST(ImportFlow, ConfirmRepliesForAPassThatDidNotRun) {
  ServiceHarness t;
  auto run = t.h.core->link_runs.get(t.link);
  ASSERT_TRUE(run->try_lock());
  auto busy = sync_confirm(t.core(), t.link);
  run->unlock();
  ASSERT_TRUE(busy);
  EXPECT_EQ(json::to_compact((*busy)["outcome"]), R"({"outcome":"already_running"})");

  std::filesystem::remove_all(t.folder);
  auto paused = sync_confirm(t.core(), t.link);
  ASSERT_TRUE(paused);
  EXPECT_EQ(json::to_compact((*paused)["outcome"]), R"({"outcome":"paused","reason":"folder_not_found"})");
  EXPECT_TRUE((*paused)["up"].is_null());
  EXPECT_EQ((*paused)["summary"]["status"]["state"], "paused");
}

// The user types a DOI for a PDF that needs help, with the folder watched
// as in the program: the pass the action starts sends it, and the summary
// shows it being added, then, once the service has prepared it, as matched.
TEST(ImportFlow, SetIdentifierStartsPassThatSendsIt) {
  ServiceHarness t({}, true);
  t.service.set_progress({"queued"});
  const std::string unknown = test_pdf("a paper with no id in it");
  t.identifier->answer(unknown, sync::IdOutcome::unidentified());
  t.put("mystery.pdf", unknown);
  app::reconcile_folder_watchers(t.core());
  ASSERT_TRUE(app::sync_link_once(t.core(), t.link, false));
  ASSERT_EQ(t.record("mystery.pdf").state, PdfState::NeedsHelp);

  auto row = sync_set_identifier(t.core(), t.link, "mystery.pdf", "10.1000/typed");
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_TRUE(mo::testing::eventually([&] { return t.record("mystery.pdf").sent; }));
  EXPECT_EQ(t.service.posted(), (std::vector<std::vector<std::string>>{{"doi:10.1000/typed"}}));
  auto being_added = load_link_summary(t.core(), t.link);
  ASSERT_TRUE(being_added);
  ASSERT_EQ(being_added->being_added.size(), 1u);
  EXPECT_EQ(being_added->being_added[0].word, "queued");

  // Once the service has prepared it, a later pass follows it to the end
  // (a pass of the watcher's may be running: then the next try runs).
  t.service.set_progress({"chunked"});
  ASSERT_TRUE(mo::testing::eventually([&] {
    static_cast<void>(app::sync_link_once(t.core(), t.link, false));
    return t.record("mystery.pdf").state == PdfState::Added;
  }));
  auto done = load_link_summary(t.core(), t.link);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->pdfs.matched, 1u);
  EXPECT_TRUE(done->being_added.empty());
  EXPECT_EQ(t.service.posted().size(), 1u);
}
