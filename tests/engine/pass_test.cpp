/*
 * Runs the sync engine with its import, mirror and files stages replaced by fakes, and checks
 * which stages run, which statuses are published and what the report says. A pass first looks for
 * the link and its folder, then publishes "starting", runs the enabled stages in that order and
 * ends with a status drawn from how they ended. Triggers for a link that is already running do not
 * wait: they set a flag, and the running holder does a further pass. Tests that compare statuses
 * subscribe before the pass they watch, because earlier updates are not delivered later.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/store/sync_links.h"
#include "engine_fixture.h"

using namespace mo;
using namespace mo::engine;
using mo::testing::EngineHarness;
using mo::testing::kCoreStart;
using mo::testing::take_statuses;
using sync::LinkStatus;
using sync::PauseReason;
using sync::SyncStage;

namespace {

// The fields are add_pdfs, mirror and files in that order, so the {true, false, false} used below
// enables the import alone.
constexpr sync::LinkOptions kAllOn{true, true, true};

// The first status of a pass that found its folder; a pass that pauses for a missing folder never
// publishes it.
LinkStatus starting() { return LinkStatus::syncing(SyncStage::Starting, 0, 0); }

}  // namespace

TEST(SyncPass, AllOptionsOffStartsThenIsUpToDate) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", {});
  auto rx = e.core().sync->link_updates->subscribe();

  auto report = e.engine->run_pass(link, false);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(take_statuses(rx), (std::vector<LinkStatus>{starting(), LinkStatus::up_to_date(kCoreStart)}));
  // The status is stored as well as published, so it can be read without a subscriber.
  EXPECT_EQ(e.kv("sync.status." + std::to_string(link)),
            "{\"state\":\"up_to_date\",\"at\":" + std::to_string(kCoreStart) + "}");
  EXPECT_EQ(report->outcome, app::RunOutcome::completed());
  // With all options off no stage is called at all, and the pass still ends as up to date.
  EXPECT_EQ(e.fakes.import->count() + e.fakes.mirror->count() + e.fakes.files->count(), 0u);

  // The page's form: seven keys in order, absent stages as null.
  EXPECT_EQ(json::to_compact(sync_run_report_json(*report)),
            "{\"link_id\":" + std::to_string(link) +
                ",\"outcome\":{\"outcome\":\"completed\"},\"up\":null,\"mirror\":null,"
                "\"files\":null,\"errors\":[],\"summary\":{\"link\":" + std::to_string(link) + "}}");
}

TEST(SyncPass, MissingFolderPausesWithoutRunningAStage) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
  };
  // All three must look the same to the pass. The last case needs a check that follows links,
  // because the link itself exists while its target does not.
  const Case cases[] = {
      {"removed", [](const std::filesystem::path&) {}},
      {"a file in its place", [](const std::filesystem::path& p) { mo::testing::write_file(p, "x"); }},
      {"a link to nowhere",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.string() + "-gone", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness e;
    // Only the link is stored here, without a folder on disk, so each case decides what is found
    // at the path.
    int64_t link = e.h.add_link(e.dir("f"), kAllOn);
    c.make(e.dir("f"));
    auto rx = e.core().sync->link_updates->subscribe();
    auto report = e.engine->run_pass(link, false);
    ASSERT_TRUE(report);
    // Exactly one status: the folder is checked before "starting" is published, so the page shows
    // no false start.
    EXPECT_EQ(take_statuses(rx), std::vector<LinkStatus>{LinkStatus::paused(PauseReason::FolderNotFound)});
    EXPECT_EQ(json::to_compact(run_outcome_json(report->outcome)),
              "{\"outcome\":\"paused\",\"reason\":\"folder_not_found\"}");
    // A paused pass still carries the link's summary, unlike an "already running" answer, where it
    // is null.
    EXPECT_TRUE(report->summary);
    EXPECT_EQ(e.fakes.import->count() + e.fakes.mirror->count() + e.fakes.files->count(), 0u);
  }
}

TEST(SyncPass, StageEndingsDecideStatusOutcomeAndWhatRuns) {
  using engine::StageError;
  struct Case {
    const char* name;
    // The ending each stage is given; nullopt lets the fake end normally.
    std::optional<StageError> import, mirror, files;
    LinkStatus status;
    std::vector<StageFailure> errors;
    size_t mirror_runs, files_runs;
  };
  const int64_t t = kCoreStart;
  // A failure lets the later stages run, while a sign-out skips them. The first failure names the
  // status, as in "add_pdfs: a", and both are listed in errors. A sign-out outranks an earlier
  // failure in the status, but that failure stays in errors; the sign-out itself is not listed
  // there.
  const Case cases[] = {
      {"import fails, the rest still runs", StageError::failed("scan failed"), std::nullopt,
       std::nullopt, LinkStatus::failing("add_pdfs: scan failed", t), {{"add_pdfs", "scan failed"}}, 1,
       1},
      {"first failure names the status", StageError::failed("a"), StageError::failed("b"),
       std::nullopt, LinkStatus::failing("add_pdfs: a", t),
       {{"add_pdfs", "a"}, {"mirror", "b"}}, 1, 1},
      {"import fails, files signed out", StageError::failed("no project"), std::nullopt,
       StageError::signed_out(), LinkStatus::paused(PauseReason::SignedOut),
       {{"add_pdfs", "no project"}}, 1, 1},
      {"mirror signed out skips files", std::nullopt, StageError::signed_out(), std::nullopt,
       LinkStatus::paused(PauseReason::SignedOut), {}, 1, 0},
      {"import signed out skips the rest", StageError::signed_out(), std::nullopt, std::nullopt,
       LinkStatus::paused(PauseReason::SignedOut), {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness e;
    int64_t link = e.linked_folder("f", kAllOn);
    if (c.import) e.fakes.import->script(fail(*c.import));
    if (c.mirror) e.fakes.mirror->script(fail(*c.mirror));
    if (c.files) e.fakes.files->script(fail(*c.files));
    auto rx = e.core().sync->link_updates->subscribe();

    auto report = e.engine->run_pass(link, true);
    ASSERT_TRUE(report);
    auto statuses = take_statuses(rx);
    ASSERT_FALSE(statuses.empty());
    // Only the last status is compared, since others come before it while the stages run.
    EXPECT_EQ(statuses.back(), c.status);
    EXPECT_EQ(report->errors, c.errors);
    EXPECT_EQ(e.fakes.mirror->count(), c.mirror_runs);
    EXPECT_EQ(e.fakes.files->count(), c.files_runs);
    bool paused = c.status.kind == LinkStatus::Kind::Paused;
    // Failed stages still give "completed"; of these endings only a sign-out makes the outcome
    // "paused".
    EXPECT_EQ(report->outcome, paused ? app::RunOutcome::paused(PauseReason::SignedOut)
                                      : app::RunOutcome::completed());
    // A stage that ended with its report has it in the report.
    EXPECT_EQ(report->mirror.has_value(), c.mirror_runs == 1 && !c.mirror);
    // The true given to run_pass has to reach the import, which is told whether the user
    // confirmed.
    EXPECT_EQ(e.fakes.import->calls().front().confirmed, true);
  }
}

TEST(SyncPass, ConfirmationReachesTheCoresReport) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", {true, false, false});
  UpReport up;
  // The values follow the order of the JSON keys checked below: 12 identifiers, 12 new to the
  // library, none unchecked or free, and 100 of 100 left of the allowance.
  up.pending = sync::PendingConfirmation{12, 12, 0, 0, 100, 100, 0};
  e.fakes.import->script(up);
  // This entry point returns the core's form of the report, with the stage reports as JSON under
  // details and the waiting count as a field of its own.
  auto report = e.engine->run_link_pass(link, false, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->awaiting_confirmation, 12u);
  EXPECT_EQ(json::to_compact(report->details["up"]["pending"]),
            "{\"identifiers\":12,\"new_to_library\":12,\"unchecked\":0,\"free\":0,"
            "\"allowance_left\":100,\"allowance_limit\":100,\"over_allowance\":0}");
}

TEST(SyncPass, TwoTriggersGiveOneAlreadyRunningAndOneFurtherUnconfirmedPass) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", {true, false, false});
  // The held import keeps the first pass, and with it the link's run lock, open until release().
  e.fakes.import->hold();
  std::optional<Result<SyncRunReport, sync::LinkError>> first;
  std::thread holder([&] { first = e.engine->run_pass(link, true); });
  // Without this wait the second trigger could come first, take the lock itself and block in the
  // held import on this thread.
  ASSERT_TRUE(e.fakes.import->wait_for_calls(1));

  auto second = e.engine->run_pass(link, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, app::RunOutcome::already_running());
  EXPECT_EQ(json::to_compact(sync_run_report_json(*second)),
            "{\"link_id\":" + std::to_string(link) +
                ",\"outcome\":{\"outcome\":\"already_running\"},\"up\":null,\"mirror\":null,"
                "\"files\":null,\"errors\":[],\"summary\":null}");

  e.fakes.import->release();
  holder.join();
  ASSERT_TRUE(first && *first);
  using Call = mo::testing::FakeImportStage::Call;
  // The second trigger was confirmed too, but its confirmation is dropped: the further pass runs
  // with false, so a confirmation counts only for the pass it started.
  EXPECT_EQ(e.fakes.import->calls(), (std::vector<Call>{{link, true}, {link, false}}));
  EXPECT_FALSE(e.core().link_runs.get(link)->locked.load());
}

TEST(SyncPass, AHolderStopsAfterThreePasses) {
  EngineHarness e;
  // A run limit keeps one caller from being held for as long as triggers keep coming.
  int64_t link = e.linked_folder("f", {true, false, false});
  // Every pass sees another trigger arrive while it runs.
  e.fakes.import->on_run([&] {
    auto r = e.engine->run_pass(link, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, app::RunOutcome::already_running());
  });
  ASSERT_TRUE(e.engine->run_pass(link, false));
  // The first two triggers each cause one further pass, which makes three. The third finds the
  // limit reached.
  EXPECT_EQ(e.fakes.import->count(), 3u);
  // The trigger of the third pass waits for the next holder.
  EXPECT_TRUE(e.core().link_runs.get(link)->again.load());
}

TEST(SyncPass, PausedPassRunsNoFurtherPass) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", {true, false, false});
  e.fakes.import->script(fail(StageError::signed_out()));
  // The nested call asks for a further pass, and the sign-out must win over that request, as
  // another pass would meet the same sign-out.
  e.fakes.import->on_run([&] { static_cast<void>(e.engine->run_pass(link, false)); });
  auto report = e.engine->run_pass(link, false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome, app::RunOutcome::paused(PauseReason::SignedOut));
  EXPECT_EQ(e.fakes.import->count(), 1u);
}

TEST(SyncPass, LinkDeletedBeforeAFurtherPassGivesNotLinked) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", {true, false, false});
  e.fakes.import->on_run([&] {
    // The request must come before the deletion; afterwards the link would no longer be found and
    // no further pass would be asked for.
    static_cast<void>(e.engine->run_pass(link, false));  // asks for a further pass
    ASSERT_TRUE(store::delete_sync_link(*e.core().store, link));
  });
  auto report = e.engine->run_pass(link, false);
  ASSERT_FALSE(report);
  // The caller gets the ending of the further pass, although the first one ran through. The lock
  // must be released on this error path too, as the next check shows.
  EXPECT_EQ(report.error(), sync::LinkError::not_linked(link));
  EXPECT_FALSE(e.core().link_runs.get(link)->locked.load());

  // And a link that is not there at all touches no run lock.
  EXPECT_EQ(e.engine->run_pass(999, false).error(), sync::LinkError::not_linked(999));
}

TEST(SyncPass, FolderRemovedMidPassPausesNextPass) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", {true, true, false});
  auto& store = *e.core().store;
  auto& clock = *e.core().clock;
  for (const char* key : {"pdf:a.pdf", "pdf:b/c.pdf", "m:Papers/x/meta.json"})
    ASSERT_TRUE(store::upsert_sync_entry(store, clock, link, key, 1, 2, std::string(64, 'a'),
                                         std::nullopt, "{}"));
  // The folder goes away after the check at the start of the pass, so this pass still returns a
  // report and only the next one pauses.
  e.fakes.import->on_run([&] { std::filesystem::remove_all(e.dir("f")); });

  ASSERT_TRUE(e.engine->run_pass(link, false));
  auto rx = e.core().sync->link_updates->subscribe();
  auto next = e.engine->run_pass(link, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->outcome, app::RunOutcome::paused(PauseReason::FolderNotFound));
  EXPECT_EQ(take_statuses(rx), std::vector<LinkStatus>{LinkStatus::paused(PauseReason::FolderNotFound)});
  // Still the one call from the first pass: the second paused before its import.
  EXPECT_EQ(e.fakes.import->count(), 1u);
  auto entries = store::list_sync_entries(store, link);
  ASSERT_TRUE(entries);
  // A missing folder must not be read as a folder whose files were all deleted, so the three
  // entries stay for when it comes back.
  EXPECT_EQ(entries->size(), 3u);
}

TEST(SyncPass, StopRequestEndsThePassWithoutAVerdict) {
  EngineHarness e;
  int64_t link = e.linked_folder("f", kAllOn);
  std::stop_source src;
  // The stop arrives while the import runs; the import ends normally, and the engine has to notice
  // the request before the next stage.
  e.fakes.import->on_run([&] { src.request_stop(); });
  auto rx = e.core().sync->link_updates->subscribe();
  ASSERT_TRUE(e.engine->run_pass(link, false, src.get_token()));
  // No final status follows "starting", since a stopped pass knows neither success nor failure. It
  // still returns a report and not an error.
  EXPECT_EQ(take_statuses(rx), std::vector<LinkStatus>{starting()});
  EXPECT_EQ(e.fakes.mirror->count() + e.fakes.files->count(), 0u);
}
