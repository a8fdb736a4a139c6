// The window, site and session commands on a real core, the mock site as
// the site (a closed port when it must be unreachable) and a window that
// records what it is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "command_caller.h"
#include "core/app/core.h"
#include "core/mock/mock_site.h"
#include "core/mock/smoke_state.h"
#include "shell/app/app_route.h"
#include "shell/app/core_settings.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
#include "shell/commands/bodies.h"
#include "support/fake_cookie_jar.h"
#include "support/fake_window.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::shell;
using mo::testing::rejected;
using mo::testing::resolved;

namespace {

// The smoke state behind the shell's hooks, as the test-mock program has it.
class SmokeRecord final : public SmokeHooks {
 public:
  void note_page_loaded() override {}
  void note_navigation(const app::UrlKind&) override {}
  void note_check(std::string_view id) override { mock::smoke_note_check(state, id); }
  void note_download(std::string name) override { mock::smoke_note_download(state, std::move(name)); }
  mock::SmokeState state;
};

struct Program {
  explicit Program(const std::string& site, bool smoke = false) {
    auto env = app::test_mock_environment(site);
    app::CoreConfig config = core_settings(env, tmp / "data", "test");
    config.cookies = std::make_shared<mo::testing::FakeCookieJar>();
    config.offline_ops = nullptr;
    auto opened = app::open_core(std::move(config));
    EXPECT_TRUE(opened);
    core = *opened;
    app->manage(core);
    if (smoke) hooks = std::make_shared<SmokeRecord>();
    state = std::make_shared<State>(env, tmp.path(), hooks);
    app->manage(state);
    app->add_window(window);
    // The system's probe, counted, with the limit each call was given.
    app->manage(std::make_shared<SiteProbe>(SiteProbe{
        [this, real = system_site_probe()](std::string_view url, Millis limit, std::stop_token stop) {
          probe_limits.push_back(limit);
          if (during_probe) during_probe();
          return real->reachable(url, limit, stop);
        }}));
    register_command_bodies(dispatcher);
  }
  ~Program() {
    dispatcher.shutdown();
    app->stop_tasks();
    core->shutdown();
  }
  CallAnswer call(const std::string& name, const std::string& args = "{}") {
    return mo::testing::call_command(dispatcher, name, args);
  }

  mo::testing::TempDir tmp;
  std::shared_ptr<app::Core> core;
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<SmokeRecord> hooks;
  std::shared_ptr<State> state;
  std::shared_ptr<mo::testing::FakeWindow> window = std::make_shared<mo::testing::FakeWindow>();
  std::vector<Millis> probe_limits;  // one call at a time in these tests
  std::function<void()> during_probe;  // what happens while the site is checked
  CommandDispatcher dispatcher{CommandHandles{app, nullptr, std::make_shared<BlockingPool>(2)}};
};

constexpr const char* kClosedPort = "http://127.0.0.1:9/";

}  // namespace

TEST(WindowCommands, OpenSite) {
  mock::MockSite site = mock::start_mock_site();
  Program p(site.base_url());
  // Names are taken exactly as sent; nothing is probed for a wrong one, so
  // even a site that answers is never asked.
  for (const char* page : {"Home", "home ", "", "settings"})
    EXPECT_EQ(p.call("open_site", std::string(R"({"page":)") + json::quote(page) + "}"),
              rejected("invalid_argument", "That is not a page of Morsella."))
        << page;
  EXPECT_TRUE(p.window->navigations().empty());
  EXPECT_TRUE(p.probe_limits.empty());

  // In the fallback, with the site up: online, the flag down, the site's root.
  p.state->offline_page.store(true);
  app::mark_offline(*p.core);
  EXPECT_EQ(p.call("open_site", R"({"page":"home"})"), resolved("null"));
  EXPECT_FALSE(p.core->connectivity.get());
  EXPECT_FALSE(p.state->offline_page.load());
  EXPECT_EQ(p.window->navigations(), std::vector<std::string>{site.base_url()});
  EXPECT_EQ(p.call("open_site", R"({"page":"pricing"})"), resolved("null"));
  EXPECT_EQ(p.window->navigations().back(), site.base_url() + "pricing");
  EXPECT_EQ(p.probe_limits, std::vector<Millis>(2, Millis{5'000}));

  // A navigation that does not reach the web view is a failure, not a reply.
  p.window->refuse_navigation();
  EXPECT_EQ(p.call("open_site", R"({"page":"papers"})"), rejected("failed", "The page could not be opened."));

  // A closed window counts as no window, as does a missing one.
  p.window->close();
  EXPECT_EQ(p.call("open_site", R"({"page":"papers"})"), rejected("failed", "The window is not open."));
  p.app->remove_window("main");
  EXPECT_EQ(p.call("open_site", R"({"page":"papers"})"), rejected("failed", "The window is not open."));
  EXPECT_EQ(p.window->navigations().size(), 2u);
  EXPECT_EQ(p.probe_limits.size(), 3u);  // no window: nothing probed
}

// "Back to Morsella" waits for the site's check: a page asked of the window
// meanwhile is the user's later word and stays; asked before the press, it
// is what the press replaces. Carried out, the site's page counts as asked,
// so an earlier check's answer does not take its place.
TEST(WindowCommands, OpenSiteYieldsToAPageAskedDuringItsCheck) {
  mock::MockSite site = mock::start_mock_site();
  Program p(site.base_url());
  const std::string sync = "mo-app://localhost/index.html#/sync";
  struct Case {
    const char* name;
    std::function<void()> ask;
    std::string shown;
  };
  const Case cases[] = {
      {"nothing asked", {}, site.base_url() + "papers"},
      {"Sync folders", [&] { (void)show_app_page(*p.app, AppRoute::sync()); }, sync},
      {"a paper by a deep link", [&] { (void)p.window->navigate(*url::parse(site.base_url() + "papers/7")); },
       site.base_url() + "papers/7"},
      {"a reload, which asks for no page", [&] { (void)p.window->reload(); }, site.base_url() + "papers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p.window->navigate(*url::parse("mo-app://localhost/index.html#/library")));
    p.during_probe = c.ask;
    EXPECT_EQ(p.call("open_site", R"({"page":"papers"})"), resolved("null"));
    EXPECT_EQ(p.window->current_address(), c.shown);
    EXPECT_FALSE(p.core->connectivity.get());
  }
  // The press carried out is a page asked: a check begun before it yields.
  p.during_probe = {};
  const auto before = p.window->mark();
  ASSERT_EQ(p.call("open_site", R"({"page":"pricing"})"), resolved("null"));
  ASSERT_TRUE(p.window->navigate_unless_requested_since(*url::parse(site.base_url()), before,
                                                        WindowHandle::Deferred::Jump));
  EXPECT_EQ(p.window->current_address(), site.base_url() + "pricing");
}

TEST(WindowCommands, OpenSiteWhileTheSiteIsDown) {
  Program p(kClosedPort);
  p.state->offline_page.store(true);
  app::mark_offline(*p.core);
  EXPECT_EQ(p.call("open_site", R"({"page":"pricing"})"),
            rejected("offline", "Morsella can't be reached right now."));
  EXPECT_TRUE(p.window->navigations().empty());
  EXPECT_TRUE(p.state->offline_page.load());
  EXPECT_TRUE(p.core->connectivity.get());
  // The retry answers at once, whatever the attempt finds.
  EXPECT_EQ(p.call("connectivity_retry"), resolved("null"));
}

TEST(WindowCommands, LocalPages) {
  Program p(kClosedPort, /*smoke=*/true);
  p.state->offline_page.store(true);
  EXPECT_EQ(p.call("open_sync_settings"), resolved("null"));
  EXPECT_EQ(p.call("open_sync_settings", R"({"projectId":null})"), resolved("null"));
  EXPECT_EQ(p.call("open_sync_settings", R"({"projectId":42})"), resolved("null"));
  EXPECT_EQ(p.call("open_sync_settings", R"({"projectId":0})"), rejected("invalid_argument", "That is not a valid id."));
  EXPECT_EQ(p.window->navigations(), (std::vector<std::string>{"mo-app://localhost/index.html#/sync",
                                                               "mo-app://localhost/index.html#/sync",
                                                               "mo-app://localhost/index.html#/sync/link?project=42"}));
  EXPECT_FALSE(p.state->offline_page.load());
  EXPECT_EQ(p.window->focuses(), 3);

  // The offline library, noted once for the smoke run however often it opens.
  EXPECT_EQ(p.call("open_offline_library"), resolved("null"));
  EXPECT_EQ(p.call("open_offline_library"), resolved("null"));
  EXPECT_EQ(p.window->navigations().back(), "mo-app://localhost/index.html#/library");
  EXPECT_EQ(std::count(p.hooks->state.checks.begin(), p.hooks->state.checks.end(),
                       "remote_page_opened_the_offline_library"),
            1);

  p.window->refuse_navigation();
  EXPECT_EQ(p.call("open_offline_library"), rejected("failed", "The screen could not be opened."));
  EXPECT_EQ(p.call("open_sync_settings"), rejected("failed", "The screen could not be opened."));
  p.window->close();
  EXPECT_EQ(p.call("open_offline_library"), rejected("failed", "The window is not open."));
  p.app->remove_window("main");
  EXPECT_EQ(p.call("open_sync_settings"), rejected("failed", "The window is not open."));
  // A failed open is not noted for the smoke run.
  EXPECT_EQ(std::count(p.hooks->state.checks.begin(), p.hooks->state.checks.end(),
                       "remote_page_opened_the_offline_library"),
            1);
}

TEST(WindowCommands, SessionState) {
  Program p(kClosedPort);
  EXPECT_EQ(p.call("session_state"), resolved(R"({"state":"signed_out"})"));
}
