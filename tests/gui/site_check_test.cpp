// The site's check at the start answers only after its probe, up to 5 s
// later: a page asked of the window meanwhile is what the window keeps
// showing, and so does a retry's check. In the test-mock program as `make
// run` starts it (its own mock service), with the probe held by the test
// until it lets it answer that the site is up. What is asked while the
// start-up check waits, one program start each (--case=):
//   deep-link  a second launch hands over morsella://papers/2
//   ctrl-l     Ctrl+L, the offline library
//   nothing    nothing: the answer shows the site. Then the tests that need
//              no fresh start: a retry's check, and the menu's pages.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/mock/mock_service.h"
#include "gui/gui_harness.h"
#include "shell/app/app_route.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
#include "shell/platform/web_view_window.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;

// The site's probe: each check waits here until the test lets one answer.
std::mutex g_probe_mu;
std::condition_variable_any g_probe_cv;
int g_probes_waiting = 0;
int g_answers_allowed = 0;
int g_probes_answered = 0;

bool held_probe(std::stop_token stop) {
  std::unique_lock lock(g_probe_mu);
  ++g_probes_waiting;
  const bool let = g_probe_cv.wait(lock, stop, [] { return g_answers_allowed > 0; });
  --g_probes_waiting;
  if (!let) return false;
  --g_answers_allowed;
  ++g_probes_answered;
  return true;
}

bool a_check_waits() {
  std::lock_guard g(g_probe_mu);
  return g_probes_waiting > 0;
}

// Lets the waiting check answer that the site is up, then runs the loop
// until whatever the answer sends the window to would have loaded.
void let_the_check_answer() {
  int answered;
  {
    std::lock_guard g(g_probe_mu);
    ++g_answers_allowed;
    answered = g_probes_answered;
  }
  g_probe_cv.notify_all();
  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard g(g_probe_mu);
        return g_probes_answered > answered;
      },
      30s));
  pump_for(3s);
}

// Every load step of the main view, with the address it names.
std::vector<std::string> g_loads;  // main thread

void record_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static const char* names[] = {"started", "redirected", "committed", "finished"};
  const char* uri = webkit_web_view_get_uri(view);
  g_loads.push_back(std::string(names[event]) + " " + (uri ? uri : ""));
}

std::string loads_since(size_t from) {
  std::string out;
  for (size_t i = from; i < g_loads.size(); ++i) out += g_loads[i] + "\n";
  return out;
}

// Whether the view took step `step` ("finished http://…") at or after `from`.
bool seen_since(size_t from, const std::string& step) {
  for (size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i] == step) return true;
  return false;
}

std::string address() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri ? uri : "";
}

bool shows(const std::string& expected) {
  return address() == expected && !webkit_web_view_is_loading(main_view());
}

std::string site(std::string_view path) {
  return shell().state->environment.site_url.to_string() + std::string(path);
}

std::string library_address() { return shell::app_page_url(shell::AppRoute::library()).to_string(); }

std::string heading() { return run_js("const h = document.querySelector('h1'); return h ? h.textContent : '';"); }

// Whether the page has drawn what it was loading (our pages mark a list
// still on its way as busy).
bool drawn() { return run_js("return document.querySelector('[aria-busy=\"true\"]') === null;") == "true"; }

GtkWidget* window() { return GTK_WIDGET(shell().main_window->gtk_window()); }

// The program has just started: the launch page, and the site's check waits.
void expect_the_start() {
  ASSERT_TRUE(pump_until(a_check_waits, 60s));
  ASSERT_NE(address().find("launch"), std::string::npos) << address();
}

// Runs the loop until the page asked from step `from` on has loaded.
::testing::AssertionResult loaded_since(size_t from, const std::string& page) {
  if (pump_until([&] { return seen_since(from, "finished " + page) && shows(page); }, 60s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << address() << "\n" << loads_since(from);
}

// The page asked while the check waited stays; the check's answer sent the
// window nowhere.
void expect_the_answer_left(const std::string& page, const std::string& title, const char* shot) {
  const size_t from = g_loads.size();
  let_the_check_answer();
  // The view names a page it is sent to at once, before the load starts.
  EXPECT_EQ(address(), page) << loads_since(from);
  EXPECT_FALSE(seen_since(from, "started " + site(""))) << loads_since(from);
  EXPECT_TRUE(pump_until([&] { return shows(page); }, 60s)) << address() << "\n" << loads_since(from);
#ifndef MO_STAND_IN_PAGES
  EXPECT_TRUE(pump_until([&] { return heading() == "\"" + title + "\""; }, 30s)) << heading();
  EXPECT_TRUE(pump_until(drawn, 30s)) << run_js("return document.body.innerText;");
#else
  (void)title;
#endif
  EXPECT_TRUE(screenshot(results_dir() / shot));
}

TEST(StartUpCheck, ADeepLinkHandedOverWhileItWaitsStays) {
  expect_the_start();
  const size_t from = g_loads.size();
  EXPECT_EQ(run_second_instance(MO_DESKTOP_MOCK_PROGRAM, {"morsella://papers/2"}), 0);
  ASSERT_TRUE(loaded_since(from, site("papers/2")));
  expect_the_answer_left(site("papers/2"), std::string(mock::mock_rich_paper_title),
                         "site-check-deep-link.png");
}

TEST(StartUpCheck, CtrlLWhileItWaitsStays) {
  expect_the_start();
  const size_t from = g_loads.size();
  ASSERT_TRUE(press_key(window(), GDK_KEY_l, GDK_CONTROL_MASK));
  ASSERT_TRUE(loaded_since(from, library_address()));
  expect_the_answer_left(library_address(), "Offline library", "site-check-ctrl-l.png");
}

// The control: with nothing asked, the answer shows the site.
TEST(StartUpCheck, WithNothingAskedTheSiteShows) {
  expect_the_start();
  const size_t from = g_loads.size();
  let_the_check_answer();
  ASSERT_TRUE(loaded_since(from, site("")));
  EXPECT_EQ(heading(), "\"Morsella mock site\"");
  EXPECT_FALSE(shell().state->offline_page.load());
  EXPECT_TRUE(screenshot(results_dir() / "site-check-nothing-asked.png"));
}

// The offline library shown for a site that went away; Ctrl+R there is a
// new check, and Ctrl+L while it waits keeps the library.
TEST(AfterTheStart, ARetrysCheckYieldsToCtrlL) {
  const size_t from = g_loads.size();
  shell::load_failed_fallback_task(*shell().app, *shell().state, shell().main_window->mark());
  ASSERT_TRUE(loaded_since(from, library_address()));
  ASSERT_TRUE(shell().state->offline_page.load());
  ASSERT_TRUE(press_key(window(), GDK_KEY_r, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until(a_check_waits, 30s));
  ASSERT_TRUE(press_key(window(), GDK_KEY_l, GDK_CONTROL_MASK));
  expect_the_answer_left(library_address(), "Offline library", "site-check-retry-ctrl-l.png");
}

// Each menu item that shows a page shows one of its own: none is the mock
// site's "not found".
TEST(AfterTheStart, EveryMenuPageOfTheMockProgramIsAPage) {
  struct Item {
    const char* action;
    std::string address;
    const char* title;
  };
  const Item items[] = {
      {"release_notes", site("releases"), "Release notes"},
      {"library", library_address(), "Offline library"},
      {"sync_folders", shell::app_page_url(shell::AppRoute::sync()).to_string(), "Sync folders"},
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.action);
    g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), item.action, nullptr);
#ifdef MO_STAND_IN_PAGES
    // The stand-in pages have no headings of their own.
    if (!item.address.starts_with("http")) {
      EXPECT_TRUE(pump_until([&] { return shows(item.address); }, 60s)) << address();
      continue;
    }
#endif
    // Our own pages go from one to another without a load: the heading
    // says the page is there.
    EXPECT_TRUE(pump_until([&] { return shows(item.address) && heading() == "\"" + std::string(item.title) + "\""; },
                           60s))
        << address() << " " << run_js("return document.body.innerText;");
    EXPECT_TRUE(pump_until(drawn, 30s)) << run_js("return document.body.innerText;");
    EXPECT_TRUE(screenshot(results_dir() / (std::string("menu-page-") + item.action + ".png")));
  }
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  // The case this start is about, taken off the command line before gtest reads it.
  std::string which;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--case=", 7) == 0)
      which = argv[i] + 7;
    else
      args.push_back(argv[i]);
  }
  std::string filter;
  if (which == "deep-link")
    filter = "--gtest_filter=StartUpCheck.ADeepLink*";
  else if (which == "ctrl-l")
    filter = "--gtest_filter=StartUpCheck.CtrlL*";
  else if (which == "nothing")
    filter = "--gtest_filter=StartUpCheck.WithNothingAsked*:AfterTheStart.*";
  else {
    fprintf(stderr, "usage: %s --case=deep-link|ctrl-l|nothing\n", argv[0]);
    return 2;
  }
  args.push_back(filter.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  return gui::run_gui_tests(
      count, args.data(), std::nullopt,
      [](mo::shell::Shell&) {
        g_signal_connect(gui::main_view(), "load-changed", G_CALLBACK(gui::record_load_cb), nullptr);
      },
      [](mo::shell::Shell& s) {
        s.app->manage(std::make_shared<mo::shell::SiteProbe>(mo::shell::SiteProbe{
            [](std::string_view, mo::Millis, std::stop_token stop) { return gui::held_probe(stop); }}));
      });
}
