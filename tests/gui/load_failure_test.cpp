// A site load that fails in the real window, as the engine reports it. The
// program runs against one site per ctest entry (--site=KIND):
//   unresolvable  a host name that never resolves
//   refused       a port on 127.0.0.1 where nothing listens
//   dropped       a port that takes the request and closes unanswered
//   tls           the same port spoken to over https
//   silent        a port that takes the connection and never answers, spoken
//                 to over https (a hung proxy, a server whose accept queue is
//                 full): the engine gives the handshake up after some 10 s,
//                 as cancelled
//   live          a site that answers, for loads that end without failing
// With a failing site the offline library shows as soon as the load fails:
// after a failed start-up probe, after a good one, and again on each Reload,
// also when the engine is held up for seconds right after the failure; the
// site's address never shows a page of its own meanwhile, not for a moment.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>

#include "core/app/environment.h"
#include "gui/gui_harness.h"
#include "shell/app/app_route.h"
#include "shell/app/menu_events.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
#include "shell/main_window.h"
#include "shell/platform/web_view_window.h"
#include "support/http_fixture.h"
#include "support/stderr_capture.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;

std::string g_kind;
std::string g_site;
HttpFixture* g_live = nullptr;
// Set, the site probe says the site answers whatever the network says.
std::atomic<bool> g_probe_says_up{false};
// Set, it says the site does not answer.
std::atomic<bool> g_probe_says_down{false};

// Every load-failed of the main view, as the engine raised it.
struct Failure {
  std::string uri;
  GQuark domain = 0;
  int code = 0;
  std::string message;
};
std::mutex g_failures_mu;
std::vector<Failure> g_failures;

// Every step of every load of the main view: the event, the address the view
// names and the address of the document's main resource. The engine's error
// page is a blank document put in place of the address that failed.
struct LoadStep {
  WebKitLoadEvent event;
  std::string uri;
  std::string resource;
};
std::vector<LoadStep> g_loads;  // main thread

void record_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  const char* resource = main ? webkit_web_resource_get_uri(main) : nullptr;
  g_loads.push_back({event, uri ? uri : "", resource ? resource : ""});
}

// The documents that were put on screen from step `from` on, one a line,
// with their main resource.
std::string committed_since(size_t from, const std::function<bool(const LoadStep&)>& which) {
  std::string out;
  for (size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i].event == WEBKIT_LOAD_COMMITTED && which(g_loads[i]))
      out += g_loads[i].uri + " (" + g_loads[i].resource + ")\n";
  return out;
}
bool is_site_address(const std::string& uri) { return uri.rfind(g_site, 0) == 0; }
bool is_error_page(const LoadStep& s) {
  return s.resource == "about:blank" && s.uri != "about:blank";
}
// The raw pages put on screen: the engine's error page, or any document at
// the address of a site that cannot be reached (which can only be that page).
std::string raw_pages_since(size_t from) {
  return committed_since(
      from, [](const LoadStep& s) { return is_error_page(s) || is_site_address(s.uri); });
}

// Holds the engine up right after the next load failure, as a busy machine
// does: its web processes stop on the main loop's next turn and go on 5 s
// later, so whatever the engine was to do after the failure comes late.
struct EnginePause {
  bool armed = false;
  std::vector<pid_t> stopped;
  bool resumed = false;
  guint timer = 0;
};
EnginePause g_pause;  // main thread

void resume_web_processes() {
  if (g_pause.timer) g_source_remove(g_pause.timer);
  g_pause.timer = 0;
  for (pid_t pid : g_pause.stopped) kill(pid, SIGCONT);
  g_pause.resumed = !g_pause.stopped.empty();
}

void pause_web_processes() {
  g_pause.stopped = web_processes();
  for (pid_t pid : g_pause.stopped) kill(pid, SIGSTOP);
  g_pause.timer = g_timeout_add(
      5000,
      [](gpointer) -> gboolean {
        g_pause.timer = 0;
        resume_web_processes();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Arms the pause for the next failure; never leaves the engine stopped.
struct PauseAtNextFailure {
  PauseAtNextFailure() {
    g_pause = EnginePause{};
    g_pause.armed = true;
  }
  ~PauseAtNextFailure() {
    g_pause.armed = false;
    if (!g_pause.resumed) resume_web_processes();
  }
};

// Sees every load-failed of the main view before any handler does (a handler
// that answers the failure stops the ones after it).
gboolean failure_hook_cb(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 4 || g_value_get_object(&values[0]) != main_view()) return TRUE;
  const char* uri = g_value_get_string(&values[2]);
  const auto* error = static_cast<const GError*>(g_value_get_boxed(&values[3]));
  {
    std::lock_guard g(g_failures_mu);
    g_failures.push_back({uri ? uri : "", error->domain, error->code, error->message});
  }
  if (g_pause.armed) {
    g_pause.armed = false;
    // Once the engine has been told what follows the failure.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
          pause_web_processes();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  }
  return TRUE;
}

std::vector<Failure> failures() {
  std::lock_guard g(g_failures_mu);
  return g_failures;
}

std::string describe(const std::vector<Failure>& list) {
  std::string out;
  for (const Failure& f : list)
    out += f.uri + " " + g_quark_to_string(f.domain) + "/" + std::to_string(f.code) + " " +
           f.message + "\n";
  return out;
}

// The error this site's load ends with, in this engine: checked exactly, so
// a new engine that reports it otherwise shows up here first.
void expect_the_sites_error(const Failure& f) {
  EXPECT_EQ(f.uri, g_site);
  if (g_kind == "unresolvable") {
    EXPECT_EQ(f.domain, G_RESOLVER_ERROR) << describe({f});
  } else if (g_kind == "refused") {
    EXPECT_TRUE(f.domain == G_IO_ERROR && f.code == G_IO_ERROR_CONNECTION_REFUSED) << describe({f});
  } else if (g_kind == "dropped") {
    EXPECT_TRUE(f.domain == G_IO_ERROR &&
                (f.code == G_IO_ERROR_PARTIAL_INPUT || f.code == G_IO_ERROR_CONNECTION_CLOSED))
        << describe({f});
  } else if (g_kind == "tls") {
    EXPECT_EQ(f.domain, G_TLS_ERROR) << describe({f});
  } else if (g_kind == "silent") {
    EXPECT_TRUE((f.domain == G_IO_ERROR && f.code == G_IO_ERROR_CANCELLED) ||
                (f.domain == WEBKIT_NETWORK_ERROR && f.code == WEBKIT_NETWORK_ERROR_CANCELLED))
        << describe({f});
  }
}

std::string library_address() { return shell::app_page_url(shell::AppRoute::library()).to_string(); }

std::string address() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri ? uri : "";
}

// What the view is doing, for a wait that ran out.
std::string view_state() {
  return fmt::format("address \"{}\", loading {}, progress {:.2f}, web process responsive {}\n",
                     address(), webkit_web_view_is_loading(main_view()) != 0,
                     webkit_web_view_get_estimated_load_progress(main_view()),
                     webkit_web_view_get_is_web_process_responsive(main_view()) != 0);
}

// The offline library has loaded in the window as the fallback.
bool library_shown() {
  return shell().state->offline_page.load() && address() == library_address() &&
         !webkit_web_view_is_loading(main_view());
}

struct Attempt {
  uint64_t generation;
  bool pending;
};
Attempt attempt() {
  std::lock_guard g(shell().core->page_load_mu);
  return {shell().core->page_load.generation, shell().core->page_load.attempt_pending};
}

bool offline() { return shell().core->connectivity.get(); }

int log_count(const StderrCapture& log, std::string_view line) {
  return log.count(std::string(line));
}

// The library page has settled, saying there is no connection.
bool library_settled() {
  return run_js("const h = document.querySelector('h1'); const s = document.querySelector('header "
                "[role=status]');"
                "return !!h && h.textContent === 'Offline library' && "
                "!document.querySelector('[aria-busy=true]') && !!s && s.textContent === 'No "
                "connection';") == "true";
}

// How far one attempt that fell back moves the generation: opened by the
// failed probe, settled by the failed load (2); the 15 s watchdog settles
// nothing (1). Only a silent site's load can outlast the watchdog (the
// engine gives it up some 10 s after it starts, later on a busy machine):
// the watchdog's switch to the library then cancels it, and its failure is
// that cancellation.
uint64_t generations_of_an_attempt(const Failure& site_failure) {
  if (g_kind == "silent" && site_failure.domain == WEBKIT_NETWORK_ERROR) return 1;
  return 2;
}

TEST(FailingSite, AFailedStartUpProbeFallsBackOnTheFailedLoad) {
  ASSERT_TRUE(pump_until(library_shown, 60s)) << address() << "\n" << describe(failures());
  // The site's failure: the launch page's load may have been cut short by
  // the window going to the site, on a busy machine.
  std::vector<Failure> seen;
  for (const Failure& f : failures())
    if (is_site_address(f.uri)) seen.push_back(f);
  ASSERT_FALSE(seen.empty()) << describe(failures());
  expect_the_sites_error(seen.front());
  EXPECT_EQ(attempt().generation, generations_of_an_attempt(seen.front())) << describe(failures());
  EXPECT_FALSE(attempt().pending);
  EXPECT_TRUE(offline());
  // The engine showed no error page before the library.
  EXPECT_EQ(raw_pages_since(0), "");
#ifndef MO_STAND_IN_PAGES
  EXPECT_TRUE(pump_until(library_settled, 30s)) << run_js("return document.body.innerText;");
  EXPECT_TRUE(screenshot(results_dir() / ("load-failure-" + g_kind + ".png")));
#endif
}

TEST(FailingSite, ReloadTriesOnceAndFallsBackAgain) {
  ASSERT_TRUE(pump_until(library_shown, 60s));
  StderrCapture log;
  const Attempt before = attempt();
  const size_t failures_before = failures().size();
  const size_t loads_before = g_loads.size();
  shell::on_menu_event(*shell().app, "reload");
  ASSERT_TRUE(pump_until(
      [&] { return log_count(log, shell::kSiteUnreachableLog) == 1 && library_shown(); }, 60s))
      << log.text();
  EXPECT_EQ(log_count(log, shell::kProbeFailedLog), 1);
  auto seen = failures();
  ASSERT_EQ(seen.size(), failures_before + 1) << describe(seen);
  expect_the_sites_error(seen.back());
  EXPECT_EQ(attempt().generation, before.generation + generations_of_an_attempt(seen.back()));
  // One try: nothing more follows on its own.
  pump_for(2s);
  EXPECT_EQ(log_count(log, shell::kProbeFailedLog), 1);
  EXPECT_EQ(log_count(log, shell::kSiteUnreachableLog), 1);
  EXPECT_EQ(failures().size(), failures_before + 1);
  EXPECT_TRUE(library_shown());
  EXPECT_EQ(raw_pages_since(loads_before), "");
}

// A busy machine can hold the engine up for seconds right after a load
// fails. The window still ends on the offline library, marked offline and
// with the quiet check running; the engine shows nothing at the site's
// address, and nothing of the site counts as loaded.
TEST(FailingSite, AnEngineHeldUpAfterTheFailureStillEndsOnTheLibrary) {
  ASSERT_TRUE(pump_until(library_shown, 60s));
  struct Case {
    const char* name;
    bool from_launch_page;  // else a Reload in the library
  };
  for (const Case& c : {Case{"a start on the launch page", true}, Case{"a reload", false}}) {
    SCOPED_TRACE(c.name);
    if (c.from_launch_page) {
      ASSERT_TRUE(load_and_wait(std::string(shell::kLaunchPageUrl)));
      // As at a start: nothing says offline yet.
      shell().state->offline_page.store(false);
      shell().core->connectivity.send_if_changed(false);
    }
    StderrCapture log;
    const Attempt before = attempt();
    size_t site_failures_before = 0;
    for (const Failure& f : failures()) site_failures_before += is_site_address(f.uri);
    const size_t loads_before = g_loads.size();
    PauseAtNextFailure pause;
    if (c.from_launch_page)
      shell::retry_site(*shell().app);
    else
      shell::on_menu_event(*shell().app, "reload");
    // The load fails, the engine stops there and goes on 5 s later.
    ASSERT_TRUE(pump_until([] { return g_pause.resumed; }, 90s))
        << log.text() << describe(failures()) << "paused " << g_pause.stopped.size();
    ASSERT_TRUE(pump_until(
        [&] { return log_count(log, shell::kSiteUnreachableLog) == 1 && library_shown(); }, 60s))
        << log.text() << view_state();
    // Whatever the engine had left to do from before the pause is done by now.
    pump_for(3s);
    EXPECT_TRUE(library_shown()) << address();
    EXPECT_TRUE(offline());
    EXPECT_TRUE(shell().state->offline_page.load());  // the quiet check goes on
    EXPECT_EQ(raw_pages_since(loads_before), "");
    EXPECT_EQ(log.text().find("loaded http"), std::string::npos) << log.text();
    EXPECT_FALSE(attempt().pending);
    // The site failed once, the way this site fails.
    std::vector<Failure> site_failures;
    for (const Failure& f : failures())
      if (is_site_address(f.uri)) site_failures.push_back(f);
    ASSERT_EQ(site_failures.size(), site_failures_before + 1) << describe(failures());
    expect_the_sites_error(site_failures.back());
    EXPECT_EQ(attempt().generation, before.generation + generations_of_an_attempt(site_failures.back()));
  }
#ifndef MO_STAND_IN_PAGES
  EXPECT_TRUE(pump_until(library_settled, 30s)) << run_js("return document.body.innerText;");
  EXPECT_TRUE(screenshot(results_dir() / ("load-failure-held-up-" + g_kind + ".png")));
#endif
}

// The web process showing the library dies (a crash, the kernel's memory
// killer): the window does not stay blank, it shows the library again.
TEST(FailingSite, AWebProcessThatDiesLeavesNoBlankWindow) {
  ASSERT_TRUE(pump_until(library_shown, 60s)) << view_state();
  StderrCapture log;
  const size_t loads_before = g_loads.size();
  shell().state->web_process_gone_ms.store(INT64_MIN);  // no loss just before
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  ASSERT_TRUE(pump_until([&] { return log_count(log, shell::kWebProcessGoneLog) == 1; }, 60s))
      << log.text() << view_state();
  ASSERT_TRUE(pump_until(library_shown, 60s)) << log.text() << view_state();
  EXPECT_TRUE(offline());
  EXPECT_EQ(raw_pages_since(loads_before), "");
}

// A load of `address` started at or after step `from`.
bool load_started(const std::string& address, size_t from) {
  for (size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i].event == WEBKIT_LOAD_STARTED && g_loads[i].uri == address) return true;
  return false;
}

// The page's process is lost, and the process that loads the page again is
// killed too, at once (within its first second: a crash at start-up, the
// memory killer still at work). The program runs on; the window loads the
// page again, at the address it showed, once, and then says that the page
// stopped, with no process started behind it; "Load the page again" (or
// Ctrl+R) does, and the page comes back.
void lose_the_page_twice_at_once(const std::string& shown, const std::string& screenshot_name) {
  StderrCapture log;
  shell().state->web_process_gone_ms.store(INT64_MIN);  // no loss just before
  size_t from = g_loads.size();
  for (pid_t pid : web_processes()) kill(pid, SIGKILL);
  // Loaded again at the address shown, route and all; its process killed as
  // soon as the load starts, not sooner: a process killed before it has told
  // the engine its id ends the whole program (docs/ARCHITECTURE.md). So this
  // sees nothing of the moment between the loss and the new load; what is
  // asked of the window in that moment is web_process_loss_test's. (A
  // machine so slow that 10 s pass in between only makes the program load
  // it once more: then again.)
  for (int lost = 1;; ++lost) {
    ASSERT_TRUE(pump_until([&] { return log_count(log, shell::kWebProcessGoneLog) == lost; }, 60s))
        << log.text() << view_state();
    ASSERT_TRUE(pump_until([&] { return load_started(shown, from); }, 60s))
        << log.text() << view_state() << committed_since(from, [](const LoadStep&) { return true; });
    for (pid_t pid : web_processes()) {
      const long age = process_age_ms(pid);
      kill(pid, SIGKILL);
      std::printf("killed web process %d %ld ms after it started\n", pid, age);
    }
    ASSERT_TRUE(pump_until(
        [&] {
          return log_count(log, shell::kWebProcessGoneAgainLog) == 1 ||
                 log_count(log, shell::kWebProcessGoneLog) == lost + 1;
        },
        60s))
        << log.text() << view_state();
    if (log_count(log, shell::kWebProcessGoneAgainLog) == 1) break;
    ASSERT_LT(lost, 5) << log.text();
    from = g_loads.size();
  }
  // The program's own page, and nothing loading behind it.
  ASSERT_TRUE(pump_until([] { return stopped_page() != nullptr; }, 30s)) << view_state();
  const size_t loads_then = g_loads.size();
  pump_for(3s);
  EXPECT_EQ(g_loads.size(), loads_then) << committed_since(loads_then, [](const LoadStep&) { return true; });
  EXPECT_NE(stopped_page(), nullptr);
  EXPECT_TRUE(screenshot(results_dir() / screenshot_name));
}

// A lost page comes back on the route it showed, not the one it loaded with.
TEST(FailingSite, APageLostTwiceAtOnceSaysItStoppedAndLoadsAgainOnRequest) {
  if (g_kind != "refused") GTEST_SKIP() << "one failing site is enough";
  ASSERT_TRUE(pump_until(library_shown, 60s)) << view_state();
  // The page moves to the sync folders by itself, without a load.
  const std::string sync_page = shell::app_page_url(shell::AppRoute::sync()).to_string();
  const size_t loads_before = g_loads.size();
  run_js("location.hash = '#/sync'; return true;");
  ASSERT_TRUE(pump_until([&] { return address() == sync_page; }, 30s)) << view_state();
  EXPECT_EQ(g_loads.size(), loads_before);
  EXPECT_EQ(shell().main_window->current_address(), sync_page);

  lose_the_page_twice_at_once(sync_page, "page-stopped-" + g_kind + ".png");
  if (HasFatalFailure()) return;

  // The page's own button: the fallback is a new try of the site, which
  // ends on the library again.
  StderrCapture log;
  GtkWidget* button = reload_button();
  ASSERT_NE(button, nullptr);
  gtk_button_clicked(GTK_BUTTON(button));
  ASSERT_TRUE(pump_until([&] { return log_count(log, shell::kSiteUnreachableLog) == 1 && library_shown(); }, 60s))
      << log.text() << view_state();
  EXPECT_EQ(stopped_page(), nullptr);
  EXPECT_EQ(log_count(log, shell::kProbeFailedLog), 1);
  EXPECT_EQ(raw_pages_since(loads_before), "");
#ifndef MO_STAND_IN_PAGES
  EXPECT_TRUE(pump_until(library_settled, 30s)) << run_js("return document.body.innerText;");
#endif
}

TEST(FailingSite, AfterAGoodProbeTheFailedLoadFallsBack) {
  // A site that answered the probe and then hangs on a page is left to the
  // engine: the probe said it is there.
  if (g_kind == "silent") GTEST_SKIP() << "a silent site's page is left to the engine after a good probe";
  ASSERT_TRUE(pump_until(library_shown, 60s)) << view_state();
  StderrCapture log;
  g_probe_says_up = true;
  const Attempt before = attempt();
  const size_t failures_before = failures().size();
  // Reload in the fallback is a new attempt; its probe answers, so the window
  // goes to the site with no watchdog behind it.
  shell::on_menu_event(*shell().app, "reload");
  ASSERT_TRUE(pump_until(
      [&] { return log_count(log, shell::kSiteUnreachableLog) == 1 && library_shown(); }, 60s))
      << log.text() << describe(failures());
  g_probe_says_up = false;
  EXPECT_EQ(log_count(log, shell::kProbeFailedLog), 0);
  EXPECT_EQ(attempt().generation, before.generation + 1);
  EXPECT_TRUE(offline());
  auto seen = failures();
  ASSERT_EQ(seen.size(), failures_before + 1) << describe(seen);
  expect_the_sites_error(seen.back());
}

// Loads of the site that end early without the site being down.
TEST(LiveSite, ACancelledOrDivertedLoadKeepsTheSite) {
  const std::string home = g_live->url("/");
  ASSERT_TRUE(pump_until([&] { return address() == home && !webkit_web_view_is_loading(main_view()); },
                         60s))
      << address();
  ASSERT_FALSE(offline());
  StderrCapture log;

  // A page that never answers, left for another page of the site: the first
  // load is cancelled.
  webkit_web_view_load_uri(main_view(), g_live->url("/hang").c_str());
  ASSERT_TRUE(pump_until([] { return g_live->requests("/hang").size() == 1; }, 20s));
  ASSERT_TRUE(load_and_wait(g_live->url("/page")));
  // A reply the window cannot show is saved as a download instead; its load
  // ends as interrupted.
  webkit_web_view_load_uri(main_view(), g_live->url("/download").c_str());
  const auto saved = shell().state->downloads_dir / "paper.bin";
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(saved); }, 20s));
  pump_for(1s);

  auto seen = failures();
  ASSERT_EQ(seen.size(), 2u) << describe(seen);
  EXPECT_EQ(seen[0].uri, g_live->url("/hang"));
  EXPECT_TRUE(seen[0].domain == WEBKIT_NETWORK_ERROR && seen[0].code == WEBKIT_NETWORK_ERROR_CANCELLED)
      << describe(seen);
  EXPECT_EQ(seen[1].uri, g_live->url("/download"));
  EXPECT_TRUE(seen[1].domain == WEBKIT_POLICY_ERROR &&
              seen[1].code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
      << describe(seen);

  EXPECT_EQ(log_count(log, shell::kSiteUnreachableLog), 0) << log.text();
  EXPECT_FALSE(shell().state->offline_page.load());
  EXPECT_FALSE(offline());
  EXPECT_EQ(address(), g_live->url("/page"));
  g_live->release_stalls();
}

// The site's page, moved by itself to another address of the site: lost
// twice at once, it says it stopped; Ctrl+R brings it back at that address.
TEST(LiveSite, APageLostTwiceAtOnceComesBackOnCtrlR) {
  ASSERT_TRUE(load_and_wait(g_live->url("/page")));
  ASSERT_FALSE(shell().state->offline_page.load());
  const std::string moved = g_live->url("/page/2");
  const size_t loads_before = g_loads.size();
  run_js("history.pushState({}, '', '/page/2'); return true;");
  ASSERT_TRUE(pump_until([&] { return address() == moved; }, 30s)) << view_state();
  EXPECT_EQ(g_loads.size(), loads_before);

  lose_the_page_twice_at_once(moved, "page-stopped-live.png");
  if (HasFatalFailure()) return;

  ASSERT_TRUE(press_key(GTK_WIDGET(shell().main_window->gtk_window()), GDK_KEY_r, GDK_CONTROL_MASK));
  ASSERT_TRUE(pump_until([&] { return address() == moved && !webkit_web_view_is_loading(main_view()) &&
                                      run_js("return document.body.innerText;") == "\"Another page of the site.\""; },
                         60s))
      << view_state();
  EXPECT_EQ(stopped_page(), nullptr);
  EXPECT_FALSE(offline());
  EXPECT_TRUE(screenshot(results_dir() / "page-stopped-live-reloaded.png"));
}

// A site page whose reply is not HTTP at all fails in a way the program
// leaves to the engine, which shows its own error page at that address.
// That page is not the site having loaded: the offline state stays as it was.
TEST(LiveSite, TheEnginesErrorPageIsNotTheSiteLoaded) {
  // While the fallback shows, the quiet check (every 60 s since the start;
  // on a busy machine this test can be where it falls) would find this live
  // site and say it is back: it finds nothing here.
  g_probe_says_down = true;
  shell::show_offline_fallback(*shell().app, *shell().state, shell().main_window->mark());
  ASSERT_TRUE(pump_until(library_shown, 60s)) << address();
  shell().core->connectivity.send_if_changed(true);  // as a failed load leaves it
  StderrCapture log;
  const size_t loads_before = g_loads.size();
  const size_t failures_before = failures().size();
  const std::string garbled = g_live->url("/garbled");
  webkit_web_view_load_uri(main_view(), garbled.c_str());
  ASSERT_TRUE(pump_until(
      [&] {
        return address() == garbled && !webkit_web_view_is_loading(main_view()) &&
               committed_since(loads_before, is_error_page) != "";
      },
      30s))
      << address() << "\n"
      << committed_since(loads_before, [](const LoadStep&) { return true; });
  pump_for(1s);
  auto seen = failures();
  ASSERT_EQ(seen.size(), failures_before + 1) << describe(seen);
  EXPECT_EQ(seen.back().uri, garbled);
  EXPECT_EQ(committed_since(loads_before, is_error_page), garbled + " (about:blank)\n");
  EXPECT_TRUE(offline());
  EXPECT_TRUE(shell().state->offline_page.load());
  const auto current = shell().state->current_url.get();
  EXPECT_NE(current ? current->to_string() : "", garbled);
  EXPECT_EQ(log.text().find("loaded " + garbled), std::string::npos) << log.text();
  g_probe_says_down = false;
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  // The site this run is about, taken off the command line before gtest reads it.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--site=", 7) == 0)
      gui::g_kind = argv[i] + 7;
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  std::unique_ptr<DroppingListener> dropper;
  std::unique_ptr<SilentListener> silent;
  std::unique_ptr<HttpFixture> live;
  if (gui::g_kind == "unresolvable") {
    gui::g_site = "http://morsella-site.invalid/";
  } else if (gui::g_kind == "refused") {
    gui::g_site = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  } else if (gui::g_kind == "dropped" || gui::g_kind == "tls") {
    dropper = std::make_unique<DroppingListener>();
    gui::g_site = (gui::g_kind == "tls" ? "https" : "http") + std::string("://127.0.0.1:") +
                  std::to_string(dropper->port()) + "/";
  } else if (gui::g_kind == "silent") {
    silent = std::make_unique<SilentListener>();
    gui::g_site = "https://127.0.0.1:" + std::to_string(silent->port()) + "/";
  } else if (gui::g_kind == "live") {
    live = std::make_unique<HttpFixture>();
    gui::g_live = live.get();
    live->reply("/", 200, gui::site_page("<p>The site.</p>"), {}, "text/html");
    live->reply("/page", 200, gui::site_page("<p>A page of the site.</p>"), {}, "text/html");
    live->reply("/page/2", 200, gui::site_page("<p>Another page of the site.</p>"), {}, "text/html");
    live->on("/hang", [&live](const ReceivedRequest&, Response&) { live->stall(); });
    live->reply("/download", 200, "paper", {{"Content-Disposition", "attachment; filename=paper.bin"}},
                "application/octet-stream");
    // A status line no HTTP client can read.
    live->reply("/garbled", 1000, gui::site_page("<p>Not quite HTTP.</p>"), {}, "text/html");
    gui::g_site = live->url("/");
  } else {
    fprintf(stderr, "usage: %s --site=unresolvable|refused|dropped|tls|silent|live\n", argv[0]);
    return 2;
  }
  // Each kind of site has its own tests.
  std::string filter = live ? "--gtest_filter=LiveSite.*" : "--gtest_filter=FailingSite.*";
  args.insert(args.end() - 1, filter.data());
  ++count;

  return gui::run_gui_tests(
      count, args.data(), mo::app::test_mock_environment(gui::g_site),
      [](mo::shell::Shell&) {
        g_signal_add_emission_hook(g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW), 0,
                                   gui::failure_hook_cb, nullptr, nullptr);
        g_signal_connect(gui::main_view(), "load-changed", G_CALLBACK(gui::record_load_cb),
                         nullptr);
      },
      [](mo::shell::Shell& s) {
        // The system's probe, unless a test says the site answers.
        auto real = mo::shell::system_site_probe();
        s.app->manage(std::make_shared<mo::shell::SiteProbe>(mo::shell::SiteProbe{
            [real](std::string_view url, mo::Millis limit, std::stop_token stop) {
              if (gui::g_probe_says_down) return false;
              return gui::g_probe_says_up.load() || real->reachable(url, limit, stop);
            }}));
      });
}
