#include <gtest/gtest.h>

#include "core/app/events.h"

using namespace mo;
using namespace mo::app;

TEST(AppEvents, GoldenJsonForEveryVariant) {
  struct Case {
    AppEvent event;
    const char* json;
  };
  const Case cases[] = {
      {AppEvent::offline({std::nullopt, 7, std::nullopt, OfflineStage::Queued, 0, 0, std::nullopt}),
       R"({"type":"offline","job_id":null,"paper_id":7,"project_id":null,"stage":"queued","done":0,"total":0,"message":null})"},
      {AppEvent::offline({12, 7, 3, OfflineStage::Failed, 2, 9, "HTTP 500 from /papers/7"}),
       R"({"type":"offline","job_id":12,"paper_id":7,"project_id":3,"stage":"failed","done":2,"total":9,"message":"HTTP 500 from /papers/7"})"},
      {AppEvent::offline({1, std::nullopt, 4, OfflineStage::ProjectSaved, 1, 1, ""}),
       R"({"type":"offline","job_id":1,"paper_id":null,"project_id":4,"stage":"project_saved","done":1,"total":1,"message":""})"},
      {AppEvent::sync({5, sync::LinkStatus::syncing(sync::SyncStage::FollowingImports, 1, 4),
                       std::nullopt}),
       R"({"type":"sync","link_id":5,"status":{"state":"syncing","stage":"following_imports","done":1,"total":4},"message":null})"},
      {AppEvent::sync({5, sync::LinkStatus::paused(sync::PauseReason::FolderNotFound), "gone"}),
       R"({"type":"sync","link_id":5,"status":{"state":"paused","reason":"folder_not_found"},"message":"gone"})"},
      {AppEvent::session(session::SessionState::signed_in(std::nullopt)),
       R"({"type":"session","session":{"state":"signed_in","display":null}})"},
      {AppEvent::session(session::SessionState::signed_in("a@b.c")),
       R"({"type":"session","session":{"state":"signed_in","display":"a@b.c"}})"},
      {AppEvent::session(session::SessionState::signed_out()),
       R"({"type":"session","session":{"state":"signed_out"}})"},
      {AppEvent::session(session::SessionState::refresh_failing("timed out")),
       R"({"type":"session","session":{"state":"refresh_failing","reason":"timed out"}})"},
      {AppEvent::connectivity(Connectivity::Offline), R"({"type":"connectivity","reach":"offline"})"},
      {AppEvent::connectivity(Connectivity::Online), R"({"type":"connectivity","reach":"online"})"},
      {AppEvent::overall(OverallState::UpToDate), R"({"type":"overall","overall":"up_to_date"})"},
      {AppEvent::overall(OverallState::Syncing), R"({"type":"overall","overall":"syncing"})"},
      {AppEvent::overall(OverallState::Paused), R"({"type":"overall","overall":"paused"})"},
      {AppEvent::overall(OverallState::Offline), R"({"type":"overall","overall":"offline"})"},
      {AppEvent::preview(3, 10), R"({"type":"preview","done":3,"total":10})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_app_event(c.event), c.json);
}

TEST(AppEvents, EveryStageHasItsText) {
  const char* texts[] = {"queued",   "meta",       "transcript", "figures", "pdf",
                         "insights", "references", "citations",  "evidence", "index",
                         "done",     "failed",     "removed",    "project_saved"};
  for (int i = 0; i < 14; ++i)
    EXPECT_EQ(offline_stage_text(static_cast<OfflineStage>(i)), texts[i]);
}

TEST(CommandErrors, JsonHasExactlyCodeAndMessage) {
  EXPECT_EQ(json::to_compact(command_error_to_json(command_error(code::kNotFound, ""))),
            R"({"code":"not_found","message":""})");
  EXPECT_TRUE(require_signed_in_for_offline(session::SessionState::refresh_failing("x")));
  auto refused = require_signed_in_for_offline(session::SessionState::signed_out());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            command_error("signed_out", "Sign in to Morsella to save papers for offline reading."));
}
