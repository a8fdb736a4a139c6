/*
 * Exercises opening a core and the state kept on it: what a first open leaves on disk and in
 * memory, which configurations are refused and in what words, and what a reopen over an existing
 * folder changes. Tests that must act before the open build the harness with false and take
 * config() themselves; the others let the harness open at once. A reopen shuts the core down,
 * drops it, then opens on the same folder. The last two tests work on an open core, covering
 * connectivity, wake-ups and the tasks that shutdown joins.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "core/api/client.h"
#include "core/app/core.h"
#include "core/base/sqlite.h"
#include "core/store/kv.h"
#include "core/sync/link_status.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;

namespace {

// Reads the version through a connection of its own, so the answer comes from the database on disk
// and not from the core's state.
int64_t user_version(const std::filesystem::path& db) {
  auto conn = sql::Connection::open(db.string());
  EXPECT_TRUE(conn);
  return *conn->pragma_i64("user_version");
}

}  // namespace

TEST(OpenCore, EmptyFolderGetsTheWholeSchemaButNoOfflineFolderYet) {
  CoreHarness h(false);
  auto cfg = h.config();
  // None of these nested folders exists yet, so the open has to create the parents as well.
  cfg.data_dir = h.dir / "a" / "b" / "data";
  h.open_with(cfg);
  ASSERT_TRUE(h.core);
  EXPECT_TRUE(std::filesystem::exists(cfg.data_dir / "morsella.db"));
  EXPECT_EQ(user_version(cfg.data_dir / "morsella.db"), 9);
  EXPECT_FALSE(std::filesystem::exists(cfg.data_dir / "offline"));
  EXPECT_EQ(h.core->offline->offline_root, cfg.data_dir / "offline");

  // The channels and the starting state.
  EXPECT_EQ(h.core->events.capacity(), 512u);
  EXPECT_EQ(h.core->offline->progress->capacity(), 256u);
  EXPECT_EQ(h.core->sync->link_updates->capacity(), 256u);
  // The value is true while offline, as mark_offline sets it, so false means that a new core
  // counts as online.
  EXPECT_FALSE(h.core->connectivity.get());
  EXPECT_TRUE(h.core->session->state().is_signed_out());
  EXPECT_EQ(h.core->offline->settings.max_job_attempts, 5);
  EXPECT_EQ(h.core->sync->settings.resync_interval, Millis(600'000));
  // Opening alone starts no task; start_background_tasks does that separately.
  EXPECT_EQ(h.core->running_tasks(), 0u);
  // Nobody listens yet: the event is dropped without error.
  EXPECT_EQ(h.core->events.send(AppEvent::overall(OverallState::UpToDate)), 0u);
  // Both contexts work on the core's one store.
  EXPECT_EQ(h.core->offline->store, h.core->store);
  EXPECT_EQ(h.core->sync->store, h.core->store);
  EXPECT_EQ(h.core->sync->offline, h.core->offline);
}

// Other accounts on the computer cannot read the library, whatever the
// umask: a first start makes the folder 0700 and the database files 0600,
// and a start over what an earlier version left open to others narrows it.
TEST(OpenCore, TheDataFolderAndTheDatabaseAreTheUsersAlone) {
  namespace fs = std::filesystem;
  // The umask belongs to the whole process, so the destructor puts the old one back even when an
  // ASSERT leaves the test early. With 022 a plainly created folder would be 0755 and a file at
  // most 0644, so the stricter modes checked below cannot come from the umask.
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } umask_022;
  auto mode = [](const fs::path& p) -> mode_t {
    // The mask drops the file type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const std::vector<std::string> db_files = {"morsella.db", "morsella.db-wal", "morsella.db-shm"};

  CoreHarness h(false);
  auto cfg = h.config();
  cfg.data_dir = h.dir / "share" / "data";
  h.open_with(cfg);
  ASSERT_TRUE(h.core);
  ASSERT_TRUE(store::kv_set(*h.core->store, "a", "b"));  // the journal files are there now
  EXPECT_EQ(mode(cfg.data_dir), 0700u);
  for (const std::string& f : db_files) EXPECT_EQ(mode(cfg.data_dir / f), 0600u) << f;
  // A folder made with 0777 under umask 022 ends up 0755, so the parent shows the ordinary mode.
  EXPECT_EQ(mode(h.dir / "share"), 0755u);  // the parents are not the library's
  h.core->shutdown();
  h.core.reset();

  // As an earlier version left them, with a run that never ended still
  // holding the journal files.
  auto held = sql::Connection::open((cfg.data_dir / "morsella.db").string());
  ASSERT_TRUE(held);
  // SQLite records WAL mode in the database file, so this separate connection uses it too. The
  // write makes sure that the -wal and -shm files exist before the chmod loop, which asserts on
  // each of them.
  ASSERT_TRUE(held->exec("INSERT OR REPLACE INTO kv(key, value) VALUES ('c', 'd')"));
  ASSERT_EQ(::chmod(cfg.data_dir.c_str(), 0755), 0);
  for (const std::string& f : db_files) ASSERT_EQ(::chmod((cfg.data_dir / f).c_str(), 0644), 0) << f;
  h.open_with(cfg);
  ASSERT_TRUE(h.core);
  EXPECT_EQ(mode(cfg.data_dir), 0700u);
  for (const std::string& f : db_files) EXPECT_EQ(mode(cfg.data_dir / f), 0600u) << f;
}

TEST(OpenCore, NewerDatabaseIsRefusedAndLeftUntouched) {
  CoreHarness h(false);
  auto cfg = h.config();
  std::filesystem::create_directories(cfg.data_dir);
  auto db = cfg.data_dir / "morsella.db";
  {
    // The inner scope closes this connection before the file's bytes are read, so that the
    // comparison at the end starts from a settled file.
    auto conn = sql::Connection::open(db.string());
    ASSERT_TRUE(conn);
    // Version 10 is one above the 9 that this app knows, the nearest value that must be refused.
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x); PRAGMA user_version = 10"));
  }
  std::string before = mo::testing::read_file(db);
  // Calls open_core directly, because the harness's open_with turns an open error into a test
  // failure.
  auto opened = open_core(cfg);
  ASSERT_FALSE(opened);
  const CoreOpenError& e = opened.error();
  EXPECT_EQ(e.kind, CoreOpenError::Kind::Store);
  EXPECT_EQ(e.store, store::StoreError::newer_schema(10, 9));
  EXPECT_EQ(e.display(),
            "the offline library could not be opened: the database is from a newer version of "
            "the app (schema 10, this app knows 9)");
  EXPECT_EQ(e.debug(), "Store(NewerSchema { found: 10, supported: 9 })");
  EXPECT_EQ(mo::testing::read_file(db), before);
}

TEST(OpenCore, FailuresNameTheirPart) {
  struct Case {
    const char* what;
    std::function<void(CoreConfig&, CoreHarness&)> change;
    // Only the start of the message is compared, since a file error goes on with details that are
    // not fixed here.
    std::string display_prefix;
  };
  std::vector<Case> cases = {
      {"data folder is a file",
       [](CoreConfig& c, CoreHarness& h) {
         mo::testing::write_file(h.dir / "file", "x");
         c.data_dir = h.dir / "file";
       },
       "the offline library could not be opened: file error: "},
      {"region makes no address", [](CoreConfig& c, CoreHarness&) { c.region = "eu west/2"; },
       "the sign-in session could not be set up: unexpected reply during refresh: invalid region"},
      {"sign-in host makes no address",
       [](CoreConfig& c, CoreHarness&) { c.environment.sign_in_host = "[oops"; },
       "the sign-in session could not be set up: unexpected reply during refresh: invalid "
       "cognito domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new harness with its own temporary folder. Its core stays null after the
    // refused open, and the destructor then skips the shutdown.
    CoreHarness h(false);
    auto cfg = h.config();
    c.change(cfg, h);
    auto opened = open_core(cfg);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().display().starts_with(c.display_prefix)) << opened.error().display();
  }
}

TEST(OpenCore, StaleSyncingStatusesReadIdleOthersStay) {
  CoreHarness h;
  auto& store = *h.core->store;
  // The syncing status must stay first: the checks below expect ids[0] to be reset and the entries
  // from index 1 on to be unchanged.
  std::vector<sync::LinkStatus> statuses = {
      sync::LinkStatus::syncing(sync::SyncStage::Scanning, 1, 4),
      sync::LinkStatus::up_to_date(1'600'000'000),
      sync::LinkStatus::paused(sync::PauseReason::FolderNotFound),
      sync::LinkStatus::failing("boom", 1'600'000'001),
  };
  std::vector<int64_t> ids;
  for (const auto& s : statuses) {
    int64_t id = h.add_link(h.dir / "f", {});
    ids.push_back(id);
    ASSERT_TRUE(sync::save_link_status(store, sync::link_status_key(id), s));
  }
  h.core->shutdown();
  h.core.reset();
  h.open();
  // Progress 1 of 4 belonged to a run that ended with the old core, so the reopened one must not
  // show it as still going.
  EXPECT_EQ(sync::load_link_status(*h.core->store, ids[0]), sync::LinkStatus::idle());
  for (size_t i = 1; i < ids.size(); ++i)
    EXPECT_EQ(sync::load_link_status(*h.core->store, ids[i]), statuses[i]);
}

TEST(OpenCore, ApiAddressPolicy) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://api.example.org/", false}, {"http://localhost:8080/api", false},
      {"http://LocalHost/api/", false},    {"http://127.0.0.1:9/api", false},
      {"http://127.9.9.9/", false},        {"http://[::1]:5/", false},
      {"http://api.example.org/", true},   {"http://128.0.0.1/", true},
      {"ftp://api.example.org/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CoreHarness h(false);
    auto cfg = h.config();
    cfg.environment.api_url = *url::parse(c.url);
    h.open_with(cfg);
    ASSERT_TRUE(h.core);  // opening never fails over the address
    EXPECT_EQ(h.core->api->base_url_refused(), c.refused);
    if (c.refused) {
      api::ApiRequest req;
      req.path = "/papers/1";
      auto r = api::api_send(*h.core->api, req);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                "network error on /papers/1: the API address must use https (plain http "
                "is allowed only for localhost)");
      // The refusal comes before the transport is used, so no request leaves over plain http.
      EXPECT_EQ(h.http->calls(), 0u);
    }
  }
}

TEST(OpenCore, SignInCookiesAreSecureOnlyForAnHttpsSite) {
  for (const char* site : {"https://app.example.org/", "http://127.0.0.1:4000/"}) {
    SCOPED_TRACE(site);
    CoreHarness h(false);
    auto cfg = h.config();
    cfg.environment.site_url = *url::parse(site);
    h.open_with(cfg);
    EXPECT_EQ(h.core->session->secure_cookies(), std::string(site).starts_with("https"));
  }
}

TEST(CoreState, OnlineOfflineAndWantedNow) {
  CoreHarness h;
  Core& core = *h.core;
  auto rx = core.connectivity.subscribe();
  {
    std::lock_guard g(core.page_load_mu);
    // Generation 3 with an attempt pending: going offline or online must clear the flag but leave
    // the generation at 3.
    core.page_load = PageLoad{3, true};
  }
  mark_offline(core);
  EXPECT_TRUE(core.connectivity.get());
  EXPECT_TRUE(rx.has_changed());
  // Marks the current value as seen, so that a later has_changed reports only a newer change.
  rx.borrow_and_update();
  {
    std::lock_guard g(core.page_load_mu);
    EXPECT_FALSE(core.page_load.attempt_pending);
    // Set again so that the check after mark_online has a flag to find cleared.
    core.page_load.attempt_pending = true;
  }
  mark_online(core);
  EXPECT_FALSE(core.connectivity.get());
  rx.borrow_and_update();
  // Already online: receivers are not woken again.
  mark_online(core);
  EXPECT_FALSE(rx.has_changed());
  {
    std::lock_guard g(core.page_load_mu);
    EXPECT_FALSE(core.page_load.attempt_pending);
    EXPECT_EQ(core.page_load.generation, 3u);
  }

  mark_wanted_now(core, 7);
  EXPECT_TRUE(core.wanted_now.contains(7));
  forget_wanted_now(core, 7);
  EXPECT_FALSE(core.wanted_now.contains(7));

  wake_job_runner(core);
  EXPECT_TRUE(core.job_wake.try_take());
}

TEST(CoreState, ShutdownStopsAndJoinsEveryTask) {
  CoreHarness h;
  Core& core = *h.core;
  // Atomic because the tasks count from their own threads. It is declared after the harness and so
  // destroyed before it, which means the tasks must be joined by the explicit shutdown below; the
  // one in the harness's destructor would come too late.
  std::atomic<int> ended{0};
  auto waiter = [&](std::stop_token stop) {
    Notify never;
    // Nothing ever notifies this object, so a waiter ends only when its stop token is triggered,
    // and each end counted is a stop that arrived.
    never.wait(stop);
    ++ended;
  };
  core.keep_background_task(core.spawn("background", waiter));
  core.spawn_keyed("preview", "preview 1", waiter);
  // A second task for the same key asks the first one to stop.
  core.spawn_keyed("preview", "preview 2", waiter);
  // Waits up to 100 x 5 ms for the replaced task to notice its stop.
  for (int i = 0; i < 100 && ended.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Only "preview 1" has ended; the background task and "preview 2" are still waiting.
  EXPECT_EQ(ended.load(), 1);
  // The first call finds "preview 2" under the key and stops it; the second finds nothing left to
  // cancel.
  EXPECT_TRUE(core.cancel_keyed("preview"));
  EXPECT_FALSE(core.cancel_keyed("preview"));

  core.spawn("plain", waiter);
  core.shutdown();
  // The four are the background task, both previews and the plain one. No polling is needed here,
  // because shutdown returns after joining them.
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(core.running_tasks(), 0u);
  // Nothing starts after the shutdown.
  EXPECT_FALSE(core.spawn("late", waiter));
  core.shutdown();  // twice is harmless
}
