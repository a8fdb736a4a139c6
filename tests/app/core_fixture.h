// A core opened on a temporary folder with fakes for every seam: a manual
// clock, the cookie jar, the HTTP transport, the notifier, the offline
// library's operations, the sync engine and the folder watcher.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/core.h"
#include "core/store/sync_links.h"
#include "core/sync/link_options.h"
#include "support/fake_cookie_jar.h"
#include "support/fake_folder_watcher.h"
#include "support/eventually.h"
#include "support/fake_notifier.h"
#include "support/fake_offline_ops.h"
#include "support/fake_sync_engine.h"
#include "support/fake_transport.h"
#include "support/temp_dir.h"
#include "support/test_tokens.h"

namespace mo::testing {

inline constexpr int64_t kCoreStart = 1'700'000'000;

struct CoreHarness {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0, kCoreStart);
  std::shared_ptr<FakeCookieJar> jar = std::make_shared<FakeCookieJar>();
  std::shared_ptr<FakeTransport> http = std::make_shared<FakeTransport>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<FakeOfflineOps> ops = std::make_shared<FakeOfflineOps>();
  std::shared_ptr<FakeSyncEngine> engine = std::make_shared<FakeSyncEngine>();
  std::shared_ptr<FakeFolderWatchers> watchers = std::make_shared<FakeFolderWatchers>();
  app::CorePtr core;

  app::CoreConfig config() {
    app::CoreConfig c;
    c.environment = app::production_environment();
    c.data_dir = dir / "data";
    c.clock = clock;
    c.cookies = jar;
    c.http = http;
    c.notifier = notifier;
    auto ops_ptr = ops;
    c.offline_ops = [ops_ptr](const std::shared_ptr<app::OfflineLibrary>&) { return ops_ptr; };
    auto engine_ptr = engine;
    c.sync_engine = [engine_ptr](app::Core&) { return engine_ptr; };
    c.folder_watcher = watchers;
    return c;
  }

  explicit CoreHarness(bool open_now = true) {
    if (open_now) open();
  }
  ~CoreHarness() {
    if (core) core->shutdown();
  }

  void open() { open_with(config()); }
  void open_with(app::CoreConfig c) {
    auto opened = app::open_core(std::move(c));
    if (!opened) FAIL() << opened.error().display();
    core = *opened;
  }

  // Stores a session the way the page does: a user whose access token is
  // good for a day.
  void sign_in(const std::string& user = "ada") {
    std::string prefix = "CognitoIdentityServiceProvider." + core->session->client_id() + ".";
    jar->put(core->session->last_user_key(), user);
    jar->put(prefix + user + ".accessToken", jwt_with_exp(clock->unix_now() + 86'400));
    jar->put(prefix + user + ".refreshToken", "refresh-token");
  }
  void sign_out() { jar->clear(); }

  int64_t add_link(const std::filesystem::path& folder, sync::LinkOptions options,
                   int64_t project_id = 1) {
    auto id = store::insert_sync_link(*core->store, project_id, folder.string(),
                                      sync::serialize_link_options(options), clock->unix_now());
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
};

}  // namespace mo::testing

namespace mo::testing {

// Every event waiting on `rx` now.
inline std::vector<app::AppEvent> take_events(Broadcast<app::AppEvent>::Receiver& rx) {
  std::vector<app::AppEvent> out;
  while (auto e = rx.try_recv()) out.push_back(*e);
  return out;
}

// Waits (in real time, up to 10 s) until `n` events arrived from the tasks.
inline std::vector<app::AppEvent> wait_events(Broadcast<app::AppEvent>::Receiver& rx, size_t n) {
  std::vector<app::AppEvent> out;
  std::stop_source src;
  std::jthread timer([&src](std::stop_token st) {
    for (int i = 0; i < 1000 && !st.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    src.request_stop();
  });
  while (out.size() < n) {
    auto e = rx.recv(src.get_token());
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

inline app::AppEvent overall(app::OverallState s) { return app::AppEvent::overall(s); }

// The notice of a sync stopped by signing out.
inline const app::Notice kSyncPaused{"Sync paused", "You are signed out of Morsella. Sign in to carry on syncing."};

}  // namespace mo::testing

