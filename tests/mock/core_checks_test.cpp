/*
 * Runs the saved-paper check and the sync-link check against a whole core that talks to a mock
 * site started for each test. `SetUp` starts the site; each test then calls `open` with its own
 * clock, which builds the core on the site's address, signs in and marks it online. After that a
 * test saves a paper or links a folder, damages or blocks something where it wants a failure, and
 * compares the result, mostly with the exact error text. Tests about time limits use a manual
 * clock that advances itself, so they can check the elapsed milliseconds without waiting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app/background.h"
#include "core/app/core.h"
#include "core/engine/engine.h"
#include "core/engine/links.h"
#include "core/mock/core_checks.h"
#include "core/mock/folder_snapshot.h"
#include "core/mock/mock_session.h"
#include "core/mock/mock_site.h"
#include "core/offline/ops_impl.h"
#include "core/offline/paths.h"
#include "core/offline/save_requests.h"
#include "core/store/bundles.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::mock;
using mo::testing::read_file;
using mo::testing::TempDir;
using mo::testing::write_file;

namespace fs = std::filesystem;

namespace {

// A core as the test-mock program opens it: the mock site and API on
// 127.0.0.1, the mock sign-in, the real offline library and sync engine.
class CoreSmokeChecks : public ::testing::Test {
 protected:
  // Leaves `core` empty, because each test picks its own clock; a test must call `open` before it
  // uses `core`.
  void SetUp() override {
    auto started = try_start_mock_site();
    ASSERT_TRUE(started) << started.error().display();
    site.emplace(std::move(*started));
  }
  // `core` is still null if a test stops before `open` succeeds. The shutdown comes before the
  // fixture's members are destroyed, so the site and the data folder still exist while the core
  // stops.
  void TearDown() override {
    if (core) core->shutdown();
  }

  // Needs the site from `SetUp`, since the environment is made from its address. The session is
  // written into the opened core, so it can only come after `open_core`.
  void open(std::shared_ptr<Clock> clock) {
    app::CoreConfig config;
    config.environment = app::test_mock_environment(site->base_url());
    config.data_dir = dir / "data";
    config.host_interval = Millis(5);
    config.allow_plain_http = true;
    config.api_settings = api::ApiSettings::test_mock();
    config.sync_settings = app::SyncSettings::smoke();
    config.cookies = std::make_shared<MemoryCookieJar>();
    config.clock = std::move(clock);
    config.offline_ops = offline::make_library_offline_ops;
    config.sync_engine = engine::link_sync_engine_maker();
    auto opened = app::open_core(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    core = *opened;
    auto signed_in = write_mock_session_blocking(*core);
    ASSERT_TRUE(signed_in) << signed_in.error();
    app::mark_online(*core);
  }

  fs::path bundle() const { return offline::bundle_dir(core->offline->offline_root, kSmokePaperId); }

  // The member's folder the smoke driver prepares.
  fs::path member_folder() {
    fs::path folder = dir / "member";
    fs::create_directories(folder / "notes");
    write_file(folder / "readme.txt", "The member's own notes.\n");
    write_file(folder / "notes/draft.pdf", "%PDF-1.4\n% a draft without any identifier\n%%EOF\n");
    return folder;
  }

  // Members are destroyed in reverse order: the core is released first, then the site, and the
  // folder holding the core's data last.
  TempDir dir;
  std::optional<MockSite> site;
  app::CorePtr core;
};

TEST_F(CoreSmokeChecks, ASaveThatTurnsReadyPassesAndDamagedFilesFailIt) {
  open(make_system_clock());
  // The job runner has to be running for the save to finish; without it the paper stays queued, as
  // the next test shows.
  app::start_background_tasks(*core);
  ASSERT_TRUE(offline::request_save_paper(*core, kSmokePaperId));
  auto passed = check_saved_paper_bundle(*core, Millis(60'000));
  ASSERT_TRUE(passed) << passed.error();

  auto rows = store::list_bundle_files(*core->store, kSmokePaperId);
  ASSERT_TRUE(rows);
  // The bytes of each recorded file, read while the bundle is still whole, so that `restore` can
  // undo one case's damage before the next begins.
  std::map<std::string, std::string> kept;
  for (const auto& r : *rows) kept[r.rel_path] = read_file(bundle() / r.rel_path);
  ASSERT_TRUE(kept.contains("paper.md"));
  ASSERT_TRUE(kept.contains("meta.json"));
  ASSERT_TRUE(kept.contains("figures/fig1.png"));
  auto restore = [&] {
    for (const auto& [rel, bytes] : kept) write_file(bundle() / rel, bytes);
  };

  // `missing` and `mismatched` are what the verifier must report: a deleted file belongs to the
  // first list only, a changed one to the second only.
  struct Case {
    const char* name;
    std::string rel;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> missing, mismatched;
  } cases[] = {
      {"same size, other bytes", "paper.md",
       [](const fs::path& p) {
         std::string b = read_file(p);
         // Flipping one bit leaves the size as it was, so only a comparison of contents can notice
         // the change.
         b[0] = static_cast<char>(b[0] ^ 0x20);
         write_file(p, b);
       },
       {}, {"paper.md"}},
      {"other size", "meta.json", [](const fs::path& p) { write_file(p, read_file(p) + " "); }, {},
       {"meta.json"}},
      {"deleted", "paper.md", [](const fs::path& p) { fs::remove(p); }, {"paper.md"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(bundle() / c.rel);
    auto checked = verify_bundle_files(*core->offline, kSmokePaperId);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(*checked, (BundleFilesCheck{c.missing, c.mismatched, kSmokePaperId, false}));
    auto failed = check_saved_paper_bundle(*core, Millis(60'000));
    ASSERT_FALSE(failed);
    // A missing paper.md is named on its own; a file that is present but altered gets the general
    // manifest message.
    EXPECT_EQ(failed.error(), c.missing.empty() ? "the bundle's files do not match its manifest"
                                                : "the bundle has no paper.md");
    restore();
  }

  // A missing figure is named before any record is verified.
  fs::remove(bundle() / "figures/fig1.png");
  auto no_figure = check_saved_paper_bundle(*core, Millis(60'000));
  ASSERT_FALSE(no_figure);
  EXPECT_EQ(no_figure.error(), "the bundle has no figures/fig1.png");
  restore();

  // A bundle with no recorded files verifies as ok.
  for (const auto& r : *rows)
    ASSERT_TRUE(store::delete_bundle_file(*core->store, kSmokePaperId, r.rel_path));
  // With the records gone there is nothing to compare the new text with, so the edit must pass
  // unnoticed. The files themselves stay on disk, which the full check below still needs.
  write_file(bundle() / "paper.md", "edited after its records went");
  auto bare = verify_bundle_files(*core->offline, kSmokePaperId);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(*bare, (BundleFilesCheck{{}, {}, kSmokePaperId, true}));
  EXPECT_TRUE(check_saved_paper_bundle(*core, Millis(60'000)));

  // A paper that was never saved is an error, unlike the saved bundle without records just above,
  // which verifies as ok.
  auto unsaved = verify_bundle_files(*core->offline, 2);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().display(), "paper 2 is not saved offline");
}

TEST_F(CoreSmokeChecks, APaperStillQueuedAtTheDeadlineFails) {
  // Each wait moves this clock forward instead of sleeping, so the deadline passes at once in real
  // time.
  auto clock = std::make_shared<ManualClock>();
  clock->set_auto_advance(true);
  open(clock);
  // No job runner: the save stays queued.
  ASSERT_TRUE(offline::request_save_paper(*core, kSmokePaperId));
  auto failed = check_saved_paper_bundle(*core, Millis(1'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the paper did not become a ready bundle: queued None");
  // Polled every 50 ms until strictly past the deadline.
  EXPECT_EQ(clock->now_ms(), 1'050u);
}

TEST_F(CoreSmokeChecks, ARealPassLeavesTheMembersFilesAndMirrorsTheProject) {
  open(make_system_clock());
  fs::path folder = member_folder();
  // Taken before the pass for the comparison below. Snapshots leave out the top "Morsella", so the
  // new mirror does not count as a change.
  auto before = snapshot_folder_files(folder);
  ASSERT_TRUE(before) << before.error();

  auto passed = check_sync_link_leaves_files(*core, folder);
  ASSERT_TRUE(passed) << passed.error();
  auto after = snapshot_folder_files(folder);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *before);
  // Without this, a pass that did nothing at all would also leave the member's files equal.
  EXPECT_FALSE(read_file(folder / "Morsella/references.bib").empty());
}

TEST_F(CoreSmokeChecks, FailuresOfTheSyncCheck) {
  open(make_system_clock());

  // A mirror stage that fails: "Morsella" is taken by a file of the member's.
  fs::path taken = member_folder();
  write_file(taken / "Morsella", "not a folder");
  auto mirror_failed = check_sync_link_leaves_files(*core, taken);
  ASSERT_FALSE(mirror_failed);
  EXPECT_EQ(mirror_failed.error(),
            "the sync reported a problem with mirror: cannot create Morsella: File exists");

  // A folder that cannot be read, and a folder that cannot be linked.
  auto missing = check_sync_link_leaves_files(*core, dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // "notes" lies inside the folder that the first check above has already linked, so the new link
  // is refused. Only the start of the message is compared.
  auto overlapping = check_sync_link_leaves_files(*core, taken / "notes");
  ASSERT_FALSE(overlapping);
  EXPECT_TRUE(overlapping.error().starts_with("invalid_argument: ")) << overlapping.error();

  // Offline, the core cannot sync.
  app::mark_offline(*core);
  // A fresh folder that overlaps no linked one, so that being offline is the only thing left to
  // stop the sync.
  fs::path later = dir / "later";
  fs::create_directories(later);
  auto paused = check_sync_link_leaves_files(*core, later);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), "the sync did not run (paused?)");
}

TEST_F(CoreSmokeChecks, ALinkBusyForTheWholeTimeLimitDoesNotComplete) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_auto_advance(true);
  open(clock);
  // The new link (the store's first) is held by another pass throughout.
  auto run = core->link_runs.get(1);
  // Must be taken before the check runs, because the check creates link 1 and tries to sync it
  // straight away. The store is new, so its first link gets id 1.
  ASSERT_TRUE(run->try_lock());
  auto not_run = check_sync_link_leaves_files(*core, member_folder());
  ASSERT_FALSE(not_run);
  EXPECT_EQ(not_run.error(), "the sync did not complete: AlreadyRunning");
  // The check keeps trying for 30 seconds of the manual clock; the upper bound shows that it stops
  // within 100 ms after that.
  EXPECT_GE(clock->now_ms(), 30'000u);
  EXPECT_LT(clock->now_ms(), 30'100u);
  run->unlock();
}

}  // namespace
