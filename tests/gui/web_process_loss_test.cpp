// The main window's web process dies, and a page is asked of the window in
// the moment before the program would load the lost page again: what was
// asked is what the window shows, whoever asked (the start-up check, Ctrl+L,
// a deep link handed over by a second launch). With nothing asked, the lost
// page comes back at its address, route included.
//
// The events come in the order users meet them: the program has seen the
// loss, then the page is asked for, while the engine is still making its new
// web process (so no load has started yet).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/app/core.h"
#include "core/app/environment.h"
#include "gui/gui_harness.h"
#include "shell/app/app_route.h"
#include "shell/app/local_page.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
#include "shell/platform/web_view_window.h"
#include "support/http_fixture.h"
#include "support/stderr_capture.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;

HttpFixture* g_site = nullptr;

// The start-up check's probe, held until a test lets it answer that the
// site is up (and answering so at once from then on).
std::mutex g_probe_mu;
std::condition_variable_any g_probe_cv;
bool g_probe_answers = false;

void let_the_probe_answer() {
  std::lock_guard g(g_probe_mu);
  g_probe_answers = true;
  g_probe_cv.notify_all();
}

// Every load step of the main view: the event and the address it names.
struct LoadStep {
  WebKitLoadEvent event;
  std::string uri;
};
std::vector<LoadStep> g_loads;  // main thread

void record_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  g_loads.push_back({event, uri ? uri : ""});
}

// The first page that finished loading from step `from` on ("" for none yet).
std::string first_finished_since(size_t from) {
  for (size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i].event == WEBKIT_LOAD_FINISHED) return g_loads[i].uri;
  return "";
}
bool started_since(size_t from, const std::string& address) {
  for (size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i].event == WEBKIT_LOAD_STARTED && g_loads[i].uri == address) return true;
  return false;
}
std::string loads_since(size_t from) {
  static const char* names[] = {"started", "redirected", "committed", "finished"};
  std::string out;
  for (size_t i = from; i < g_loads.size(); ++i)
    out += std::string(names[g_loads[i].event]) + " " + g_loads[i].uri + "\n";
  return out;
}

std::string address() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri ? uri : "";
}

std::string page_text() { return run_js("return document.body.innerText.trim();"); }

std::string library_address() { return shell::app_page_url(shell::AppRoute::library()).to_string(); }

// Kills the page's web process and runs the loop until the program has
// seen the loss (and set its reload a moment later going). A loss just
// before (an earlier test's) does not count.
::testing::AssertionResult lose_the_web_process() {
  shell().state->web_process_gone_ms.store(INT64_MIN);
  StderrCapture log;
  const auto processes = web_processes();
  if (processes.empty()) return ::testing::AssertionFailure() << "no web process to kill";
  for (pid_t pid : processes) kill(pid, SIGKILL);
  if (!pump_until([&] { return log.count(std::string(shell::kWebProcessGoneLog)) == 1; }, 60s))
    return ::testing::AssertionFailure() << "the loss was not seen\n" << log.text();
  return ::testing::AssertionSuccess();
}

// Waits for the first page to finish loading after step `from`, and then
// for the moment of the program's own reload to be well past, so that a
// reload that came over the page would show.
std::string settled_page_since(size_t from) {
  if (!pump_until([&] { return !first_finished_since(from).empty(); }, 60s)) return "";
  pump_for(1500ms);
  return first_finished_since(from);
}

bool shows(const std::string& expected_address) {
  return address() == expected_address && !webkit_web_view_is_loading(main_view());
}

// The program's start: the site's check is under way (held here) when the
// launch page's process dies; the check answers that the site is up right
// after. The window goes to the site, not back to the launch page.
TEST(LostWebProcess, DuringTheStartUpCheckTheSiteStillShows) {
  ASSERT_TRUE(shell::is_local_page(address())) << address();
  ASSERT_NE(address().find("launch"), std::string::npos) << address();
  const size_t from = g_loads.size();
  ASSERT_TRUE(lose_the_web_process());
  let_the_probe_answer();
  ASSERT_EQ(settled_page_since(from), g_site->url("/")) << loads_since(from);
  ASSERT_TRUE(pump_until([] { return shows(g_site->url("/")); }, 60s)) << loads_since(from);
  EXPECT_EQ(page_text(), "\"The site.\"");
  EXPECT_FALSE(shell().state->offline_page.load());
  EXPECT_TRUE(screenshot(results_dir() / "lost-process-startup-check.png"));
}

// The site shown, its process dies, and the user presses Ctrl+L at once.
TEST(LostWebProcess, CtrlLAskedInTheMomentShowsTheLibrary) {
  if (!shows(g_site->url("/"))) {
    ASSERT_TRUE(load_and_wait(g_site->url("/")));
  }
  const size_t from = g_loads.size();
  ASSERT_TRUE(lose_the_web_process());
  ASSERT_TRUE(press_key(GTK_WIDGET(shell().main_window->gtk_window()), GDK_KEY_l, GDK_CONTROL_MASK));
  ASSERT_EQ(settled_page_since(from), library_address()) << loads_since(from);
  ASSERT_TRUE(pump_until([] { return shows(library_address()); }, 60s)) << loads_since(from);
#ifndef MO_STAND_IN_PAGES
  // The library has read its list (nothing saved here) and stopped loading.
  EXPECT_TRUE(pump_until(
      [] {
        return run_js("const h = document.querySelector('h1'); return !!h && h.textContent === "
                      "'Offline library' && !document.querySelector('[aria-busy=true]');") == "true";
      },
      30s))
      << page_text();
#endif
  EXPECT_TRUE(screenshot(results_dir() / "lost-process-ctrl-l.png"));
}

// A second launch hands over a deep link the moment after the loss: the
// primary program takes the link from it only once it has seen the loss.
std::atomic<bool> g_lose_before_handover{false};
gboolean command_line_hook_cb(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  if (g_lose_before_handover.exchange(false)) {
    EXPECT_TRUE(lose_the_web_process());
  }
  return TRUE;
}

TEST(LostWebProcess, ADeepLinkHandedOverInTheMomentShowsItsPage) {
  ASSERT_TRUE(load_and_wait(g_site->url("/")));
  const size_t from = g_loads.size();
  g_lose_before_handover = true;
  EXPECT_EQ(run_second_instance(MO_DESKTOP_MOCK_PROGRAM, {"morsella://papers/7"}), 0);
  EXPECT_FALSE(g_lose_before_handover.load()) << "the link was never handed over";
  ASSERT_EQ(settled_page_since(from), g_site->url("/papers/7")) << loads_since(from);
  ASSERT_TRUE(pump_until([] { return shows(g_site->url("/papers/7")); }, 60s)) << loads_since(from);
  EXPECT_EQ(page_text(), "\"Paper 7.\"");
  EXPECT_TRUE(screenshot(results_dir() / "lost-process-deep-link.png"));
}

// With nothing asked, the page that was lost comes back where it was: the
// address it had moved to by itself (its route), on the site and on our own
// pages, also after another route of our page was asked (Ctrl+L), which
// moved it without a load.
TEST(LostWebProcess, WithNothingAskedTheSameAddressAndRouteComeBack) {
  struct Case {
    const char* name;
    std::string load;
    std::string move;  // script that moves the page without a load
    std::string moved;
    std::string text;
    bool library_asked_first = false;  // Ctrl+L before the move
  };
  const std::string sync_page = shell::app_page_url(shell::AppRoute::sync()).to_string();
  for (const Case& c : {
           Case{"site", g_site->url("/page"), "history.pushState({}, '', '/page/2');",
                g_site->url("/page/2"), "\"Another page of the site.\""},
           Case{"own page", library_address(), "location.hash = '#/sync';", sync_page, ""},
           Case{"own page, another route asked first", sync_page, "location.hash = '#/sync';", sync_page,
                "", true},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load_and_wait(c.load));
    const size_t loads_before = g_loads.size();
    if (c.library_asked_first) {
      ASSERT_TRUE(press_key(GTK_WIDGET(shell().main_window->gtk_window()), GDK_KEY_l, GDK_CONTROL_MASK));
      // Come in the page itself, not only named by the view.
      ASSERT_TRUE(pump_until([] { return run_js("return location.hash;") == "\"#/library\""; }, 30s))
          << address();
    }
    run_js(c.move + " return true;");
    ASSERT_TRUE(pump_until([&] { return address() == c.moved; }, 30s)) << address();
    ASSERT_EQ(g_loads.size(), loads_before) << loads_since(loads_before);
    ASSERT_TRUE(lose_the_web_process());
    ASSERT_EQ(settled_page_since(loads_before), c.moved) << loads_since(loads_before);
    ASSERT_TRUE(pump_until([&] { return shows(c.moved); }, 60s)) << loads_since(loads_before);
    if (!c.text.empty()) {
      EXPECT_EQ(page_text(), c.text);
    }
#ifndef MO_STAND_IN_PAGES
    if (c.text.empty()) {
      EXPECT_TRUE(pump_until([] { return run_js("return location.hash;") == "\"#/sync\"" &&
                                         run_js("return !!document.querySelector('h1');") == "true"; },
                             30s))
          << page_text();
    }
#endif
    EXPECT_TRUE(screenshot(results_dir() / (std::string("lost-process-route-back-") +
                                            (c.text.empty() ? "own-page" : "site") +
                                            (c.library_asked_first ? "-after-ctrl-l" : "") + ".png")));
  }
}

// A page asked that had not come when its web process was lost is the page
// loaded again, not the one shown before it: a moment later after one loss;
// after a page asked in the moment after a loss and lost again before it
// came, on the stopped page's button or Ctrl+R.
std::atomic<bool> g_paper_held{false};

TEST(LostWebProcess, ThePageAskedLastIsTheOneLoadedAgain) {
  const std::string paper = g_site->url("/papers/9");
  struct Case {
    const char* name;
    bool lost_before_the_ask;
    bool button;  // else Ctrl+R
  };
  for (const Case& c : {Case{"lost while it loaded", false, false},
                        Case{"lost twice, then the button", true, true},
                        Case{"lost twice, then Ctrl+R", true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load_and_wait(g_site->url("/page")));
    g_paper_held = true;
    const size_t from = g_loads.size();
    g_lose_before_handover = c.lost_before_the_ask;
    EXPECT_EQ(run_second_instance(MO_DESKTOP_MOCK_PROGRAM, {"morsella://papers/9"}), 0);
    // Its load starts (in a new web process after a loss); the paper does not come.
    ASSERT_TRUE(pump_until([&] { return started_since(from, paper); }, 60s)) << loads_since(from);
    StderrCapture log;
    // A loss just before is the first one's, within 10 s, however busy the
    // machine is; otherwise none.
    shell().state->web_process_gone_ms.store(
        c.lost_before_the_ask ? static_cast<int64_t>(shell().core->clock->now_ms()) : INT64_MIN);
    for (pid_t pid : web_processes()) kill(pid, SIGKILL);
    const std::string_view seen = c.lost_before_the_ask ? shell::kWebProcessGoneAgainLog : shell::kWebProcessGoneLog;
    ASSERT_TRUE(pump_until([&] { return log.count(std::string(seen)) == 1; }, 60s)) << log.text();
    g_paper_held = false;
    g_site->release_stalls();
    const size_t then = g_loads.size();
    if (c.lost_before_the_ask) {
      ASSERT_TRUE(pump_until([] { return reload_button() != nullptr; }, 30s));
      if (c.button)
        gtk_button_clicked(GTK_BUTTON(reload_button()));
      else
        ASSERT_TRUE(press_key(GTK_WIDGET(shell().main_window->gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK));
    }
    EXPECT_EQ(settled_page_since(then), paper) << loads_since(then);
    EXPECT_EQ(page_text(), "\"Paper 9.\"");
    EXPECT_EQ(stopped_page(), nullptr);
    if (c.button) {
      EXPECT_TRUE(screenshot(results_dir() / "lost-process-page-asked-last.png"));
    }
  }
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  HttpFixture site;
  gui::g_site = &site;
  auto html = [](const std::string& body) { return gui::site_page(body, "font: 32px sans-serif"); };
  site.reply("/", 200, html("<p>The site.</p>"), {}, "text/html");
  site.reply("/page", 200, html("<p>A page of the site.</p>"), {}, "text/html");
  site.reply("/page/2", 200, html("<p>Another page of the site.</p>"), {}, "text/html");
  site.reply("/papers/7", 200, html("<p>Paper 7.</p>"), {}, "text/html");
  site.on("/papers/9", [&site, html](const ReceivedRequest&, Response& res) {
    if (gui::g_paper_held) return site.stall();
    res.set_content(html("<p>Paper 9.</p>"), "text/html");
  });

  return gui::run_gui_tests(
      argc, argv, mo::app::test_mock_environment(site.url("/")),
      [](mo::shell::Shell&) {
        g_signal_connect(gui::main_view(), "load-changed", G_CALLBACK(gui::record_load_cb), nullptr);
        g_signal_add_emission_hook(g_signal_lookup("command-line", G_TYPE_APPLICATION), 0,
                                   gui::command_line_hook_cb, nullptr, nullptr);
      },
      [](mo::shell::Shell& s) {
        // The start-up check waits until the first test lets it answer.
        s.app->manage(std::make_shared<mo::shell::SiteProbe>(mo::shell::SiteProbe{
            [](std::string_view, mo::Millis, std::stop_token stop) {
              std::unique_lock lock(gui::g_probe_mu);
              gui::g_probe_cv.wait(lock, stop, [] { return gui::g_probe_answers; });
              return gui::g_probe_answers;
            }}));
      });
}
