// Which page the main window shows, driven on a manual clock: the site
// attempt, the page-load watchdog, load failures, the fallback's quiet
// re-probe, reloads; and the menu items that follow the page shown.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/app/core.h"
#include "core/store/sync_links.h"
#include "shell/app/core_settings.h"
#include "shell/app/menu_state.h"
#include "shell/app/navigation.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
#include "support/eventually.h"
#include "support/fake_window.h"
#include "support/recording_menus.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace mo::shell {
namespace {

using namespace std::chrono_literals;
using mo::testing::eventually;
using mo::testing::RecordingMenus;

constexpr const char* kUnreachableSite = "http://127.0.0.1:9/";
constexpr const char* kLibrary = "mo-app://localhost/index.html#/library";

class SiteAttempt : public ::testing::Test {
 protected:
  void SetUp() override {
    env = app::test_mock_environment(kUnreachableSite);
    app::CoreConfig config = core_settings(env, tmp / "data", "test");
    config.clock = clock;
    config.offline_ops = nullptr;
    auto opened = app::open_core(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    core = *opened;
    app.manage(core);
    state = std::make_shared<State>(env, tmp.path(), nullptr);
    app.manage(state);
    app.manage(std::make_shared<SiteProbe>(SiteProbe{[this](std::string_view, Millis, std::stop_token) {
      if (during_probe) during_probe();
      ++probes;
      return site_up.load();
    }}));
    app.add_window(window);
  }
  void TearDown() override {
    app.stop_tasks();
    if (core) core->shutdown();
  }

  // Starts the site task and waits until it and its watchdog (if any) sleep.
  void start(bool up, int sleepers) {
    site_up = up;
    navigate_to_site_item(app, window, state, std::nullopt);
    ASSERT_TRUE(clock->wait_for_sleepers(sleepers));
  }
  void advance(Millis d) { clock->advance(d); }
  bool offline() { return core->connectivity.get(); }
  int fallbacks() { return log.count(std::string(kSiteUnreachableLog)); }
  std::string last_navigation() {
    auto n = window->navigations();
    return n.empty() ? "" : n.back();
  }
  // The site's page finished loading in the window.
  void page_loaded(const std::string& url) {
    on_page_load(app, url, false);
    on_page_load(app, url, true);
  }

  testing::TempDir tmp;
  testing::StderrCapture log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  app::Environment env;
  AppHandle app;
  std::shared_ptr<app::Core> core;
  std::shared_ptr<State> state;
  std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>();
  std::atomic<bool> site_up{false};
  std::atomic<int> probes{0};
  // What happens while the probe waits for the site.
  std::function<void()> during_probe;
};

TEST_F(SiteAttempt, FailedProbeThenTheSiteLoads) {
  start(false, 2);  // the watchdog and the re-probe loop
  EXPECT_EQ(log.count(std::string(kProbeFailedLog)), 1);
  EXPECT_EQ(window->navigations(), std::vector<std::string>{kUnreachableSite});
  // What the check found holds at once, while the window still tries the site.
  EXPECT_TRUE(offline());
  advance(3s);
  page_loaded(std::string(kUnreachableSite) + "papers/7?code=secret");
  advance(12s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), 0);
  EXPECT_FALSE(offline());
  EXPECT_FALSE(state->offline_page.load());
  EXPECT_EQ(log.count("loaded http://127.0.0.1:9/papers/7"), 1) << log.text();
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST_F(SiteAttempt, FailedProbeAndNoLoadShowsTheLibraryAfter15s) {
  start(false, 2);
  advance(14'999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), 0);
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return fallbacks() == 1; }));
  EXPECT_TRUE(offline());
  EXPECT_TRUE(state->offline_page.load());
  EXPECT_EQ(last_navigation(), kLibrary);
  std::string text = log.text();
  EXPECT_LT(text.find(std::string(kProbeFailedLog)), text.find(std::string(kSiteUnreachableLog)));
}

TEST_F(SiteAttempt, GoodProbeAndAHungPageStartNoWatchdog) {
  start(true, 1);  // only the re-probe loop sleeps
  EXPECT_FALSE(offline());
  EXPECT_EQ(window->navigations(), std::vector<std::string>{kUnreachableSite});
  advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), 0);
  EXPECT_EQ(window->navigations().size(), 1u);
}

TEST_F(SiteAttempt, LoadFailures) {
  using D = LoadErrorDomain;
  struct Case {
    const char* uri;
    LoadError error;
    bool falls_back;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/papers/7", {D::WebKitNetwork, 302}, false},  // cancelled
      {"http://127.0.0.1:9/papers/7", {D::Other, 102}, false},  // policy: a download took over
      {"http://127.0.0.1:9/papers/7", {D::Other, 399}, false},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_CANCELLED}, false},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_NOT_FOUND}, false},
      {"https://elsewhere.example/", {D::WebKitNetwork, 399}, false},  // another origin
      {"https://elsewhere.example/", {D::Resolver, G_RESOLVER_ERROR_NOT_FOUND}, false},
      {"http://127.0.0.1:9/", {D::WebKitNetwork, 300}, true},
      {"http://127.0.0.1:9/papers/7", {D::WebKitNetwork, 399}, true},
      {"http://127.0.0.1:9/", {D::Resolver, G_RESOLVER_ERROR_NOT_FOUND}, true},
      {"http://127.0.0.1:9/", {D::Resolver, G_RESOLVER_ERROR_TEMPORARY_FAILURE}, true},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_CONNECTION_REFUSED}, true},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_HOST_UNREACHABLE}, true},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_NETWORK_UNREACHABLE}, true},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_TIMED_OUT}, true},
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_CONNECTION_CLOSED}, true},  // reset
      {"http://127.0.0.1:9/", {D::Io, G_IO_ERROR_PARTIAL_INPUT}, true},  // closed unanswered
      {"http://127.0.0.1:9/", {D::Tls, G_TLS_ERROR_BAD_CERTIFICATE}, true},
      {"http://127.0.0.1:9/", {D::Tls, G_TLS_ERROR_NOT_TLS}, true},
  };
  int expected = 0;
  for (const Case& c : cases) {
    // Answered with the library exactly when it falls back: the engine then
    // shows no error page of its own.
    EXPECT_EQ(on_load_failed(app, c.uri, c.error), c.falls_back) << c.uri << " " << c.error.code;
    if (c.falls_back) ++expected;
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(eventually([&] { return fallbacks() == expected; }))
        << c.uri << " " << static_cast<int>(c.error.domain) << "/" << c.error.code;
    EXPECT_EQ(offline(), expected > 0) << c.uri << " " << c.error.code;
  }
}

// A site that takes the connection and never answers: the engine gives the
// load up as cancelled. Once the probe has failed that is the site not
// answering; a cancellation that a newer load caused, one after the page
// began to come, or one after a good probe is not.
TEST_F(SiteAttempt, ALoadGivenUpUnansweredFallsBackOnlyAfterAFailedProbe) {
  using D = LoadErrorDomain;
  struct Case {
    const char* name;
    const char* uri;
    LoadError error;
    bool probe_failed;
    bool falls_back;
  };
  const LoadError io_cancelled{D::Io, G_IO_ERROR_CANCELLED};
  const LoadError webkit_cancelled{D::WebKitNetwork, kLoadCancelledCode};
  const LoadError replaced{D::WebKitNetwork, kLoadCancelledCode, true, true};
  const LoadError io_replaced{D::Io, G_IO_ERROR_CANCELLED, true, true};
  const LoadError after_commit{D::Io, G_IO_ERROR_CANCELLED, false, false};
  const Case cases[] = {
      {"given up, I/O", kUnreachableSite, io_cancelled, true, true},
      {"given up, WebKit", "http://127.0.0.1:9/papers/7", webkit_cancelled, true, true},
      {"a newer load replaced it", kUnreachableSite, replaced, true, false},
      {"a newer load replaced it, I/O", kUnreachableSite, io_replaced, true, false},
      {"the page had begun to come", kUnreachableSite, after_commit, true, false},
      {"another origin", "https://elsewhere.example/", io_cancelled, true, false},
      {"after a good probe", kUnreachableSite, io_cancelled, false, false},
      {"after a good probe, WebKit", kUnreachableSite, webkit_cancelled, false, false},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(core->page_load_mu);
      core->page_load.attempt_pending = c.probe_failed;
    }
    EXPECT_EQ(is_unanswered_load(c.error), !c.error.newer_load_asked && c.error.before_commit);
    EXPECT_EQ(on_load_failed(app, c.uri, c.error), c.falls_back);
    if (c.falls_back) ++expected;
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(eventually([&] { return fallbacks() == expected; }));
    EXPECT_EQ(offline(), expected > 0);
  }

  // In a real attempt: the engine gives up 10 s after the failed probe; the
  // library shows then, and the attempt's watchdog stands down.
  core->connectivity.send_if_changed(false);
  start(false, 2);
  advance(10s);
  EXPECT_TRUE(on_load_failed(app, kUnreachableSite, io_cancelled));
  ASSERT_TRUE(eventually([&] { return fallbacks() == expected + 1; }));
  EXPECT_EQ(last_navigation(), kLibrary);
  EXPECT_TRUE(offline());
  advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), expected + 1);
}

// The window's web process is lost: a moment later the window loads again
// the address it showed, its route included, unless a page was asked of it
// meanwhile. Lost again within 10 s, no process is started: the
// window says the page stopped, until a reload.
TEST_F(SiteAttempt, ALostWebProcessIsReplacedAMomentLaterAndNotInALoop) {
  const std::string sync_page = "mo-app://localhost/index.html#/sync";
  ASSERT_TRUE(window->navigate(*url::parse("mo-app://localhost/index.html#/library")));
  window->page_changed_address(sync_page);  // the page's own route change
  on_web_process_gone(app);
  EXPECT_EQ(log.count(std::string(kWebProcessGoneLog)), 1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(window->navigations().size(), 1u);
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return window->navigations().size() == 2; }));
  EXPECT_EQ(last_navigation(), sync_page);

  // Lost again 5 s later: the stopped page, nothing loaded.
  advance(5s);
  on_web_process_gone(app);
  EXPECT_EQ(log.count(std::string(kWebProcessGoneAgainLog)), 1);
  EXPECT_EQ(window->stopped_pages(), 1);
  advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(window->navigations().size(), 2u);
  EXPECT_EQ(window->reloads(), 0);

  // Long after: replaced again, but never over a page asked within the
  // moment (nothing has started loading by then: the engine is still
  // making a new web process), nor over a reload asked.
  for (bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload" : "navigation");
    advance(30s);
    const size_t before = window->navigations().size();
    window->lose_web_process();
    on_web_process_gone(app);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    if (reload)
      ASSERT_TRUE(window->reload());
    else
      ASSERT_TRUE(window->navigate(*url::parse(kLibrary)));
    advance(1s);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(window->navigations().size(), before + (reload ? 0 : 1));
    EXPECT_EQ(last_navigation(), kLibrary);
  }
  EXPECT_EQ(window->stopped_pages(), 1);
  EXPECT_EQ(window->reloads(), 1);

  // With the fallback decided while the site was loading, the library.
  // The replacement given up above has left its sleep first: on a busy
  // machine it may still be counted, and the new one's moment would then be
  // set after the clock moved past it.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  advance(30s);
  state->offline_page = true;
  window->page_changed_address(kUnreachableSite);
  on_web_process_gone(app);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  const size_t before = window->navigations().size();
  advance(1s);
  ASSERT_TRUE(eventually([&] { return window->navigations().size() == before + 1; }));
  EXPECT_EQ(last_navigation(), kLibrary);
  EXPECT_EQ(log.count(std::string(kWebProcessGoneLog)), 4);
}

// The check's answer comes only after its probe, up to 5 s later: a page
// asked of the window meanwhile (a key, a menu, a deep link) stays, whatever
// the probe found. A reload of the page shown asks for no other page (on
// the launch page the user would be left on a blank one).
TEST_F(SiteAttempt, TheChecksAnswerYieldsToAPageAskedWhileItWaits) {
  struct Case {
    const char* name;
    bool up;
    std::function<void()> ask;
    std::string shown;
  };
  const std::string site = kUnreachableSite;
  const Case cases[] = {
      {"nothing asked", true, {}, site},
      {"nothing asked, the probe failed", false, {}, site},
      {"the library asked", true, [&] { (void)show_app_page(app, AppRoute::library()); }, kLibrary},
      {"the library asked, the probe failed", false,
       [&] { (void)show_app_page(app, AppRoute::library()); }, kLibrary},
      {"a deep link", true, [&] { on_deep_link_event(app, R"(["morsella://papers/7"])"); },
       site + "papers/7"},
      {"the page shown reloaded", true, [&] { (void)window->reload(); }, site},
      // The launch page's web process lost and Ctrl+R: the launch page again,
      // which nobody asked for.
      {"the lost launch page reloaded", true,
       [&] {
         window->lose_web_process();
         (void)window->reload();
       },
       site},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(window->navigate(*url::parse("mo-app://localhost/launch.html")));
    site_up = c.up;
    during_probe = c.ask;
    const int probes_before = probes.load();
    retry_site(app);
    ASSERT_TRUE(eventually([&] { return probes.load() == probes_before + 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(last_navigation(), c.shown);
  }
}

// The fallback a failed check arms yields to a page of the program's own
// asked since the check began, while it waited or after it failed; the site
// still counts as unreachable, and the minute's check says when it is back.
// A page of the site asked since, which never came, it replaces.
TEST_F(SiteAttempt, TheFallbackYieldsToAPageOfOurOwnAskedSinceTheCheckBegan) {
  const std::string sync_page = "mo-app://localhost/index.html#/sync";
  struct Case {
    const char* name;
    bool while_it_waits;
    std::function<void()> ask;
    std::string shown;
    bool fallback;
  };
  auto sync = [&] { (void)show_app_page(app, AppRoute::sync()); };
  const Case cases[] = {
      {"Sync folders while the check waits", true, sync, sync_page, false},
      {"Sync folders after it failed", false, sync, sync_page, false},
      {"the library after it failed", false, [&] { (void)show_app_page(app, AppRoute::library()); },
       kLibrary, false},
      {"a paper of the site after it failed", false,
       [&] { on_deep_link_event(app, R"(["morsella://papers/7"])"); }, kLibrary, true},
      {"nothing asked", false, [] {}, kLibrary, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core->connectivity.send_if_changed(false);
    state->offline_page = false;
    ASSERT_TRUE(window->navigate(*url::parse("mo-app://localhost/launch.html")));
    site_up = false;
    during_probe = c.while_it_waits ? c.ask : std::function<void()>{};
    const int fallbacks_before = fallbacks();
    retry_site(app);
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the watchdog
    if (!c.while_it_waits) c.ask();
    advance(15s);
    ASSERT_TRUE(eventually([&] { return offline() && clock->sleepers() == 0; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(last_navigation(), c.shown);
    EXPECT_EQ(fallbacks(), fallbacks_before + (c.fallback ? 1 : 0));
    EXPECT_EQ(state->offline_page.load(), c.fallback);
  }
  // Sync folders kept while the site counts as unreachable: the minute's
  // check still looks, and says when the site is back; the window stays.
  sync();
  ASSERT_TRUE(offline());
  ASSERT_FALSE(state->offline_page.load());
  const int probes_before = probes.load();
  quiet_site_recheck(app, *state, {});
  EXPECT_EQ(probes.load(), probes_before + 1);
  EXPECT_TRUE(offline());
  site_up = true;
  quiet_site_recheck(app, *state, {});
  EXPECT_FALSE(offline());
  EXPECT_EQ(last_navigation(), sync_page);
  // Online with no fallback shown: nothing to look at.
  quiet_site_recheck(app, *state, {});
  EXPECT_EQ(probes.load(), probes_before + 2);
}

TEST_F(SiteAttempt, OnlyTheNewestWatchdogActs) {
  start(false, 2);
  advance(5s);
  retry_site(app);  // a second failed attempt: a second watchdog
  ASSERT_TRUE(clock->wait_for_sleepers(3));
  advance(10s);  // the first watchdog's time: a newer attempt is under way
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), 0);
  advance(5s);
  ASSERT_TRUE(eventually([&] { return fallbacks() == 1; }));
  advance(30s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), 1);
}

TEST_F(SiteAttempt, ALoadFailureSettlesItsAttempt) {
  start(false, 2);
  advance(2s);
  on_load_failed(app, kUnreachableSite, {LoadErrorDomain::Io, G_IO_ERROR_CONNECTION_REFUSED});
  ASSERT_TRUE(eventually([&] { return fallbacks() == 1; }));
  advance(13s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fallbacks(), 1);
}

TEST_F(SiteAttempt, AnotherOriginsPageDoesNotSettleTheAttempt) {
  start(false, 2);
  advance(2s);
  page_loaded("https://signin.example/oauth2/authorize?code=x");
  EXPECT_EQ(log.count("loaded https://signin.example/oauth2/authorize"), 1);
  advance(13s);
  ASSERT_TRUE(eventually([&] { return fallbacks() == 1; }));
  EXPECT_TRUE(offline());
}

TEST_F(SiteAttempt, ReloadDuringTheFallbackTriesAgainAndTheReprobeOnlyReports) {
  start(false, 2);
  advance(15s);
  ASSERT_TRUE(eventually([&] { return fallbacks() == 1; }));
  const int probes_then = probes.load();

  // The site comes back: the 60 s re-probe says so, the window stays.
  site_up = true;
  advance(45s);  // 60 s since the attempt
  ASSERT_TRUE(eventually([&] { return !offline(); }));
  EXPECT_EQ(probes.load(), probes_then + 1);
  EXPECT_EQ(last_navigation(), kLibrary);
  EXPECT_TRUE(state->offline_page.load());

  // A reload while the fallback is shown is a new attempt, not a reload.
  reload_main_window(app);
  ASSERT_TRUE(eventually([&] { return last_navigation() == kUnreachableSite; }));
  EXPECT_EQ(window->reloads(), 0);
  EXPECT_FALSE(state->offline_page.load());
  // Once the site is shown, a reload reloads.
  reload_main_window(app);
  EXPECT_EQ(window->reloads(), 1);
}

// Whatever page shows while the site counts as unreachable (the fallback, or
// a page of ours the fallback left on screen), a reload asks whether the
// site is back: a new check, and the site when it answers. Once a check or
// a page of the site found it up, a reload reloads the page.
TEST_F(SiteAttempt, AReloadWhileTheSiteCountsUnreachableTriesItOnAnyPage) {
  const std::string sync_page = "mo-app://localhost/index.html#/sync";
  auto sync = [&] { (void)show_app_page(app, AppRoute::sync()); };
  auto library = [&] { (void)show_app_page(app, AppRoute::library()); };
  struct Case {
    const char* name;
    bool while_it_waits;  // else after the fallback's time
    std::function<void()> ask;
    std::string shown;  // before the reload
  };
  const Case cases[] = {
      {"Sync folders asked while the check waits", true, sync, sync_page},
      {"Sync folders asked after the fallback", false, sync, sync_page},
      {"the library asked after the fallback", false, library, kLibrary},
      {"the fallback itself", false, [] {}, kLibrary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(window->navigate(*url::parse("mo-app://localhost/launch.html")));
    site_up = false;
    during_probe = c.while_it_waits ? c.ask : std::function<void()>{};
    retry_site(app);
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the watchdog
    EXPECT_TRUE(offline()) << "before the fallback's time";
    advance(15s);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    if (!c.while_it_waits) c.ask();
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(last_navigation(), c.shown);

    // The site is back; the minute's check has not looked yet.
    site_up = true;
    during_probe = {};
    const int probes_before = probes.load();
    reload_main_window(app);
    ASSERT_TRUE(eventually([&] { return last_navigation() == kUnreachableSite; }));
    EXPECT_EQ(probes.load(), probes_before + 1);
    EXPECT_FALSE(offline());
    EXPECT_EQ(window->reloads(), 0);
  }
  // Our own page while the site is up: the page again, nothing probed.
  sync();
  const int probes_before = probes.load();
  reload_main_window(app);
  EXPECT_EQ(window->reloads(), 1);
  EXPECT_EQ(last_navigation(), sync_page);
  EXPECT_EQ(probes.load(), probes_before);
}

TEST_F(SiteAttempt, AppPagesAndTheMissingWindow) {
  state->offline_page = true;
  ASSERT_TRUE(show_app_page(app, AppRoute::sync_link(5)));
  EXPECT_EQ(last_navigation(), "mo-app://localhost/index.html#/sync/link?project=5");
  EXPECT_FALSE(state->offline_page.load());
  EXPECT_EQ(window->focuses(), 1);
  EXPECT_EQ(app_page_url(AppRoute::sync()).to_string(), "mo-app://localhost/index.html#/sync");

  window->close();
  EXPECT_EQ(show_app_page(app, AppRoute::library()).error(), "The window is not open.");
  EXPECT_EQ(get_main_window(app).error(), "the window is not open");
  reload_main_window(app);
  show_offline_fallback(app, *state, {});  // nothing to send anywhere; no crash
  EXPECT_EQ(window->reloads(), 0);
}

class MenuItems : public SiteAttempt {};

TEST_F(MenuItems, FollowThePage) {
  auto site = *url::parse(kUnreachableSite);
  struct Case {
    std::optional<std::string> page;
    bool links;
    MenuState want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/papers/7", false, {true, false, false}},
      {"http://127.0.0.1:9/projects/3/", true, {false, true, true}},
      {"http://127.0.0.1:9/", true, {false, false, true}},
      {"http://127.0.0.1:9/papers/0", false, {false, false, false}},
      {"https://elsewhere.example/papers/7", false, {false, false, false}},
      {std::nullopt, false, {false, false, false}},
  };
  for (const Case& c : cases) {
    std::optional<url::Url> page = c.page ? url::parse(*c.page) : std::nullopt;
    EXPECT_EQ(menu_state_for(page, site, c.links), c.want) << c.page.value_or("<none>");
  }

  // Through the task, on the store's links and the page that last loaded.
  auto menus = std::make_shared<RecordingMenus>();
  state->menus.set(menus);
  page_loaded("http://127.0.0.1:9/papers/7");
  ASSERT_TRUE(eventually([&] { return menus->calls().size() >= 3; }));
  EXPECT_EQ(menus->item(MenuItem::SavePaper), true);
  EXPECT_EQ(menus->item(MenuItem::SaveProject), false);
  EXPECT_EQ(menus->item(MenuItem::SyncNow), false) << "no link: no Sync now";
  ASSERT_TRUE(store::insert_sync_link(*core->store, 4, (tmp / "folder").string(),
                                      R"({"add_pdfs":true,"mirror":false,"files":false})", 1));
  page_loaded("http://127.0.0.1:9/");
  ASSERT_TRUE(eventually([&] {
    return menus->calls().size() >= 6 && menus->item(MenuItem::SyncNow) == true &&
           menus->item(MenuItem::SavePaper) == false;
  }));
}

}  // namespace
}  // namespace mo::shell
