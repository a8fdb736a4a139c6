// Where the main window's navigations, new-window requests and deep links
// end up; the focus refresh; the events the core sends on to the page, the
// tray and the menus; the menu's save notices; and the desktop entry that
// makes the program the handler of its links.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/app/core.h"
#include "core/app/events.h"
#include "shell/app/core_settings.h"
#include "shell/app/core_task.h"
#include "shell/app/menu_events.h"
#include "shell/app/navigation.h"
#include "shell/app/state.h"
#include "shell/app/url_scheme.h"
#include "support/eventually.h"
#include "support/fake_notifier.h"
#include "support/fake_opener.h"
#include "support/fake_window.h"
#include "support/recording_menus.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace mo::shell {
namespace {

using namespace std::chrono_literals;
using mo::testing::eventually;
using mo::testing::RecordingMenus;

// Ends in a slash, so tests can append a path such as "projects/3" directly.
constexpr const char* kNavigationSite = "http://127.0.0.1:9/";

// Collects the tray texts in order. The mutex is needed because events are forwarded in the
// background while the test thread polls the list.
class RecordingTray final : public ShellTray {
 public:
  void set_status(std::string_view text) override {
    std::lock_guard g(mu_);
    texts_.emplace_back(text);
  }
  // Returns a copy made under the lock, so the caller can compare it while new texts arrive.
  std::vector<std::string> texts() const {
    std::lock_guard g(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// The shell's handle with a recording opener and window; a core only for
// the tests that need one.
class Shell : public ::testing::Test {
 protected:
  // The state and the window are registered before each test body, since the functions under test
  // reach both through the app handle alone.
  void SetUp() override {
    env = app::test_mock_environment(kNavigationSite);
    state = std::make_shared<State>(env, tmp.path(), nullptr);
    app.manage(state);
    app.add_window(window);
  }
  // Tests that need a core call this first; the others run with core left null. The core's data
  // goes under the temporary directory, and its notices go to the recording notifier that the
  // tests read.
  void open_core() {
    app::CoreConfig config = core_settings(env, tmp / "data", "test");
    config.offline_ops = nullptr;
    config.notifier = notifier;
    auto opened = app::open_core(std::move(config));
    ASSERT_TRUE(opened) << opened.error().display();
    core = *opened;
    app.manage(core);
  }
  // Tasks are stopped before the core is shut down, so none of them is left working with a core
  // that is closing. The check covers tests that never opened one.
  void TearDown() override {
    app.stop_tasks();
    if (core) core->shutdown();
  }
  // Waits until no task is running and returns false if that takes too long. Tests call it before
  // they check that something did not happen; otherwise they could pass just because the task had
  // not run yet.
  bool tasks_done() {
    return eventually([&] { return app.running_tasks() == 0; });
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlasts the state
  // and the core that use it.
  testing::TempDir tmp;
  testing::StderrCapture log;
  app::Environment env;
  // Must be declared before the app handle, whose initializer below copies this pointer.
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  AppHandle app{nullptr, opener};
  std::shared_ptr<State> state;
  std::shared_ptr<app::Core> core;
  std::shared_ptr<testing::FakeWindow> window = std::make_shared<testing::FakeWindow>();
  std::shared_ptr<testing::RecordingNotifier> notifier =
      std::make_shared<testing::RecordingNotifier>();
};

using NavigationPolicy = Shell;

TEST_F(NavigationPolicy, Decisions) {
  struct Case {
    const char* uri;
    bool user;
    PolicyAnswer answer;
    const char* opened;  // what the browser was handed, or ""
    bool refused_log;
    bool checkout;
  };
  // The site's own pages load in the window. Another web address goes to the browser if the user
  // asked for it, and is refused with a log line if not. The checkout address goes to the browser
  // even without a user action and sets the flag that a later focus consumes. Text that is not a
  // URL is dropped without a log line.
  const Case cases[] = {
      {"http://127.0.0.1:9/papers/7", false, PolicyAnswer::Use, "", false, false},
      {"https://example.org/page?x=1", false, PolicyAnswer::Ignore, "", true, false},
      {"https://example.org/page?x=1", true, PolicyAnswer::Ignore, "https://example.org/page?x=1",
       false, false},
      {"https://checkout.stripe.com/c/pay/cs_1", false, PolicyAnswer::Ignore,
       "https://checkout.stripe.com/c/pay/cs_1", false, true},
      {"not a url", true, PolicyAnswer::Ignore, "", false, false},
      {"morsella://papers/12", false, PolicyAnswer::Ignore, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The log and the opener keep growing through the table, so each case compares counts from
    // before and after its call.
    int refused_before = log.count(std::string(app::kCancelledNavigationLog));
    size_t opened_before = opener->uris().size();
    // Cleared for each case, or the flag set by the checkout case would show up in the ones after
    // it.
    state->checkout_opened.store(false);
    EXPECT_EQ(on_decide_policy(app, c.uri, c.user), c.answer);
    auto uris = opener->uris();
    if (*c.opened) {
      // Stops the test here if nothing was opened, since back() on an empty list is undefined.
      ASSERT_EQ(uris.size(), opened_before + 1);
      EXPECT_EQ(uris.back(), c.opened);
    } else {
      EXPECT_EQ(uris.size(), opened_before);
    }
    EXPECT_EQ(log.count(std::string(app::kCancelledNavigationLog)) - refused_before,
              c.refused_log ? 1 : 0);
    EXPECT_EQ(state->checkout_opened.load(), c.checkout);
  }
  // A request without an address is left to the web view's default handling.
  EXPECT_EQ(on_decide_policy(app, std::nullopt, true), PolicyAnswer::Default);
  // Deciding a policy only gives an answer; it must not start a navigation of its own.
  EXPECT_TRUE(window->navigations().empty());
}

TEST_F(NavigationPolicy, NewWindowsNeverOpenOne) {
  // A new window for a page of the site becomes a navigation of the main window; other addresses
  // go to the browser.
  on_new_window(app, "http://127.0.0.1:9/projects/3");
  EXPECT_EQ(window->navigations(), std::vector<std::string>{"http://127.0.0.1:9/projects/3"});
  on_new_window(app, "https://example.org/x");
  EXPECT_EQ(opener->uris(), std::vector<std::string>{"https://example.org/x"});
  EXPECT_EQ(window->navigations().size(), 1u);
}

TEST_F(NavigationPolicy, OnlyWebAddressesReachTheBrowserAndLogsHideQueries) {
  // The fake still records the address it was given, so one call shows both the attempt and the
  // logged failure.
  opener->fail_with = "no browser";
  open_externally(app, nullptr, *url::parse("https://example.org/c?session=secret"));
  // The opener's list stays at one entry: a file address is dropped before it gets there.
  open_externally(app, nullptr, *url::parse("file:///etc/passwd"));
  EXPECT_EQ(opener->uris(), std::vector<std::string>{"https://example.org/c?session=secret"});
  // The browser receives the full address, but the log line stops before the query, which may
  // carry a session.
  EXPECT_EQ(log.count("could not open https://example.org/c: no browser"), 1) << log.text();
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST_F(NavigationPolicy, TheCancelItemFollowsTheSignIn) {
  set_cancel_google_enabled(app, true);  // no menus yet: nothing happens
  auto menus = std::make_shared<RecordingMenus>();
  state->menus.set(menus);
  set_cancel_google_enabled(app, true);
  set_cancel_google_enabled(app, false);
  using P = std::pair<MenuItem, bool>;
  // Exactly two calls: the one made before the menus were set is not replayed later.
  EXPECT_EQ(menus->calls(),
            (std::vector<P>{{MenuItem::CancelGoogle, true}, {MenuItem::CancelGoogle, false}}));
}

using DeepLinks = Shell;

TEST_F(DeepLinks, Table) {
  // The payload is a JSON array of addresses. Capitals in the item kind and a trailing slash are
  // accepted, and the page address comes out in lower case without the slash.
  on_deep_link_event(app, R"(["morsella://PAPERS/abc-1/"])");
  EXPECT_EQ(window->navigations(), std::vector<std::string>{"http://127.0.0.1:9/papers/abc-1"});
  EXPECT_EQ(window->focuses(), 1);
  // Each payload must leave the window untouched. An id may not contain "..", be empty or span two
  // segments; a user name, a port, another scheme and JSON that is not an array are turned down as
  // well.
  for (const char* ignored :
       {R"(["morsella://papers/a..b"])", R"(["morsella://papers/"])",
        R"(["morsella://papers/a/b"])", R"(["morsella://user@papers/1"])",
        R"(["morsella://papers:8080/1"])", R"(["https://example.org/"])",
        // one element that is not an address drops the whole event
        R"(["morsella://papers/1", "no address"])", R"({"url": "morsella://papers/1"})",
        "not json"}) {
    SCOPED_TRACE(ignored);
    on_deep_link_event(app, ignored);
    EXPECT_EQ(window->navigations().size(), 1u);
  }
  EXPECT_EQ(window->focuses(), 1);
  // Several links: each in order, the last decides.
  on_deep_link_event(app, R"(["morsella://papers/1", "morsella://projects/2"])");
  EXPECT_EQ(window->current_address(), "http://127.0.0.1:9/projects/2");

  // At start the first usable link wins and the rest are ignored, unlike in an event, where each
  // is followed and the last one stays.
  auto start = first_deep_link(env, {"https://example.org/", "morsella://projects/9", "morsella://papers/1"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, app::ItemKind::Projects);
  EXPECT_EQ(start->id, "9");
  EXPECT_FALSE(first_deep_link(env, {"--smoke", "https://example.org/"}));
}

TEST_F(DeepLinks, ASecondLaunchHandsOverItsLinks) {
  // Arguments that are not links of the program are left out. The link keeps its spelling, since
  // the event handler accepts capitals.
  EXPECT_EQ(deep_link_payload({"--x", "MORSELLA://papers/7", "https://example.org/"}),
            R"(["MORSELLA://papers/7"])");
  on_second_instance(app, {"morsella://papers/7"});
  EXPECT_EQ(window->navigations(), std::vector<std::string>{"http://127.0.0.1:9/papers/7"});
  // A launch without links still brings the window to the front but leaves the page as it is.
  on_second_instance(app, {});
  EXPECT_EQ(window->navigations().size(), 1u);
  EXPECT_EQ(window->focuses(), 3);  // the link's, and one per launch
}

TEST_F(Shell, FocusRefreshTakesTheCheckoutFlagOnce) {
  open_core();
  state->checkout_opened.store(true);
  on_window_focused(app);
  // The refresh runs as a task, so flag and reload count are settled only once it has ended.
  ASSERT_TRUE(tasks_done());
  EXPECT_FALSE(state->checkout_opened.load());
  EXPECT_EQ(window->reloads(), 1);  // after a checkout the page is reloaded
  // The first focus has cleared the flag, so this one must not reload the page again.
  on_window_focused(app);
  ASSERT_TRUE(tasks_done());
  EXPECT_EQ(window->reloads(), 1);
}

using EventForwarding = Shell;

TEST_F(EventForwarding, LocalPagesHearEverythingInOrderTheSiteNothing) {
  open_core();
  auto tray = std::make_shared<RecordingTray>();
  state->tray.set(tray);
  // Forwarding has to run before the events are sent, as the test expects the window to receive
  // all of them.
  start_event_forwarding(app, core);
  sync::LinkStatus idle;
  const std::vector<app::AppEvent> events = {
      app::AppEvent::offline(app::OfflineProgress{12, 42, std::nullopt, app::OfflineStage::Figures,
                                                  3, 10, std::nullopt}),
      app::AppEvent::sync(app::LinkUpdate{5, idle, std::string("done")}),
      app::AppEvent::session(session::SessionState{}),
      app::AppEvent::connectivity(app::Connectivity::Offline),
      app::AppEvent::overall(app::OverallState::Paused),
      app::AppEvent::preview(1, 4),
  };
  for (const auto& e : events) core->events.send(e);
  // Waits for the full count before the loop below indexes the list.
  ASSERT_TRUE(eventually([&] { return window->emitted().size() == events.size(); }));
  auto emitted = window->emitted();
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(emitted[i].first, "mo://event");
    EXPECT_EQ(emitted[i].second, app::serialize_app_event(events[i]));
  }
  // The loop compares with the same serializer the shell uses. This fixed text also pins the JSON
  // the page reads, with its key order and nulls for absent values.
  EXPECT_EQ(emitted[0].second,
            R"({"type":"offline","job_id":12,"paper_id":42,"project_id":null,"stage":"figures","done":3,"total":10,"message":null})");

  // The site is shown: it hears nothing, the tray still follows.
  state->remote_page.store(true);
  core->events.send(app::AppEvent::overall(app::OverallState::Syncing));
  // Seven events have been sent by now, yet the tray shows two texts: it does not change for every
  // event.
  ASSERT_TRUE(eventually([&] { return tray->texts().size() == 2; }));
  EXPECT_EQ(tray->texts(), (std::vector<std::string>{"Paused: sign in to sync", "Syncing\u2026"}));
  // An event that must not arrive cannot be waited for. The pause gives a wrongly forwarded one
  // time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(window->emitted().size(), events.size());
}

TEST(MenuSave, NoticesTable) {
  using Outcome = app::CommandResult<offline::SaveReply>;
  struct Case {
    app::ItemKind kind;
    Outcome outcome;
    app::Notice notice;
  };
  // A finished save and one still running in the background get different texts, and the
  // background text also depends on the kind of item. On failure the body is the error's message;
  // its code is not shown.
  const Case cases[] = {
      {app::ItemKind::Papers, offline::SaveReply{7, false, true},
       {"Saved for offline reading", "The paper is now saved on this computer."}},
      {app::ItemKind::Papers, offline::SaveReply{7, true, false},
       {"Saving for offline reading", "The paper is being saved in the background."}},
      {app::ItemKind::Projects, offline::SaveReply{3, true, false},
       {"Saving the project for offline reading", "Its papers will be saved in the background."}},
      {app::ItemKind::Projects, fail(app::command_error("signed_out", "Sign in first.")),
       {"Could not save for offline reading", "Sign in first."}},
  };
  for (const Case& c : cases) EXPECT_EQ(menu_save_notice(c.kind, c.outcome), c.notice);
}

TEST_F(Shell, MenuSaveWhileSignedOutTellsWhy) {
  open_core();
  spawn_menu_save(app, core, app::SitePage{app::ItemKind::Papers, 7});
  // The save runs as a task, so the notice arrives some time after the call. Nobody has signed in
  // here, which is why it reports a failure.
  ASSERT_TRUE(notifier->wait_for(1));
  EXPECT_EQ(notifier->notices()[0],
            app::notice_new("Could not save for offline reading",
                            "Sign in to Morsella to save papers for offline reading."));
}

using MenuEvents = Shell;

TEST(MenuZoom, StepsClampAndRound) {
  // At either end of the range, 0.5 to 3.0, a further step changes nothing.
  EXPECT_EQ(next_zoom(3.0, "zoom_in"), 3.0);
  EXPECT_EQ(next_zoom(0.5, "zoom_out"), 0.5);
  double z = 1.0;
  // Ten steps of 0.1 must give exactly 2.0. As 0.1 has no exact binary form, plain repeated
  // addition would drift, so each step has to be rounded.
  for (int i = 0; i < 10; ++i) z = next_zoom(z, "zoom_in");
  EXPECT_EQ(z, 2.0);
  // Ten of these steps reach 3.0; the other eleven must stay there.
  for (int i = 0; i < 21; ++i) z = next_zoom(z, "zoom_in");
  EXPECT_EQ(z, 3.0);
  EXPECT_EQ(next_zoom(z, "zoom_reset"), 1.0);
  // An id that is not a zoom command returns the value unchanged.
  EXPECT_EQ(next_zoom(1.25, "other"), 1.25);
}

TEST_F(MenuEvents, ZoomReachesTheViewAndUnknownIdsDoNothing) {
  open_core();
  on_menu_event(app, "zoom_in");
  on_menu_event(app, "zoom_in");
  // The level is kept in the state and also applied to the window, so both are checked after two
  // steps from 1.0.
  EXPECT_EQ(state->zoom.get(), 1.2);
  EXPECT_EQ(window->zoom(), 1.2);
  on_menu_event(app, "zoom_reset");
  EXPECT_EQ(window->zoom(), 1.0);
  // Ids are matched exactly, so "Reload" with a capital does not reload the page.
  for (const char* id : {"tray_status", "check_updates", "nope", "Reload"}) on_menu_event(app, id);
  ASSERT_TRUE(tasks_done());
  EXPECT_TRUE(window->navigations().empty());
  EXPECT_EQ(window->reloads(), 0);
  EXPECT_EQ(notifier->count(), 0u);
}

TEST_F(MenuEvents, SaveFollowsThePageShown) {
  open_core();
  // No site page yet, then the home page: nothing to save.
  on_menu_event(app, "save_paper");
  // The home page is on the site but shows no paper or project, so there is no item to save.
  state->current_url.set(*url::parse(kNavigationSite));
  on_menu_event(app, "save_project");
  ASSERT_TRUE(tasks_done());
  EXPECT_EQ(notifier->count(), 0u);
  // On a project's page "Save paper" saves the project: the page decides.
  state->current_url.set(*url::parse(std::string(kNavigationSite) + "projects/3"));
  on_menu_event(app, "save_paper");
  ASSERT_TRUE(notifier->wait_for(1));
  // Nobody is signed in, so the save fails, but this notice proves that one was started.
  EXPECT_EQ(notifier->notices()[0].title, "Could not save for offline reading");
}

TEST_F(MenuEvents, WindowItems) {
  // No core is opened in this test: these items need only the window and the state.
  on_menu_event(app, "library");
  on_menu_event(app, "release_notes");
  on_menu_event(app, "tray_open");
  // Three items give two navigations, because "tray_open" leaves the page alone. The library is a
  // local page, the release notes are on the site.
  EXPECT_EQ(window->navigations(),
            (std::vector<std::string>{"mo-app://localhost/index.html#/library",
                                      "http://127.0.0.1:9/releases"}));
  // Starts at -1 so that a zero can only come from the exit callback, which here stores the status
  // instead of ending the program.
  int status = -1;
  app.manage(std::make_shared<AppExit>(AppExit{[&](int s) { status = s; }}));
  on_menu_event(app, "tray_quit");
  EXPECT_EQ(status, 0);
}

TEST(UrlScheme, TheDesktopEntryNamesTheProgramQuoted) {
  testing::TempDir tmp;
  std::vector<std::vector<std::string>> ran;
  // The path holds a space and a dollar sign to exercise the quoting. The callback records each
  // command instead of running it, so the system's handlers stay as they are.
  auto recorded = register_url_scheme(tmp.path(), "/opt/My Apps/mo $x/mo-desktop", "com.morsella.desktop",
                                      [&](const std::vector<std::string>& argv) {
                                        ran.push_back(argv);
                                        return Result<Unit, std::string>(Unit{});
                                      });
  ASSERT_TRUE(recorded) << recorded.error();
  std::ifstream in(tmp / "applications" / "morsella-url-handler.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("MimeType=x-scheme-handler/morsella;\n"), std::string::npos);
  // After C++ unescaping, the file holds two backslashes before the dollar sign: one from quoting
  // the argument, doubled by the escaping of string values in desktop entries. The "%u", which the
  // launcher replaces with the link, stays outside the quotes.
  EXPECT_NE(text.str().find("Exec=\"/opt/My Apps/mo \\\\$x/mo-desktop\" %u\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("\nIcon=com.morsella.desktop\n"), std::string::npos) << text.str();
  // Without an installed icon the entry names none.
  EXPECT_EQ(url_scheme_desktop_entry("/bin/mo", "").find("Icon="), std::string::npos);
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                     {"xdg-mime", "default", "morsella-url-handler.desktop",
                      "x-scheme-handler/morsella"}}));
  // Both layers on one string: a quote or backtick gets two backslashes in front, a backslash
  // becomes four, and a percent sign is doubled so that it is not read as a field code.
  EXPECT_EQ(quote_exec_argument("a\"b\\c%d`e"), "\"a\\\\\"b\\\\\\\\c%%d\\\\`e\"");
  // A failing xdg-mime is an error the set-up logs.
  auto failed = register_url_scheme(tmp.path(), "/bin/mo", "", [](const std::vector<std::string>&) {
    return Result<Unit, std::string>(fail(std::string("xdg-mime: not found")));
  });
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace mo::shell
