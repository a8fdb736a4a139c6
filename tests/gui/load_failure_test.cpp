// A site load that fails in the real window, as the engine reports it. The
// program runs against one site per ctest entry (--site=KIND):
//   unresolvable  a host name that never resolves
//   refused       a port on 127.0.0.1 where nothing listens
//   dropped       a port that takes the request and closes unanswered
//   tls           the same port spoken to over https
//   live          a site that answers, for loads that end without failing
// With a failing site the offline library shows as soon as the load fails:
// after a failed start-up probe, after a good one, and again on each Reload.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/app/environment.h"
#include "gui/gui_harness.h"
#include "shell/app/app_route.h"
#include "shell/app/menu_events.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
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

// Every load-failed of the main view, as the engine raised it.
struct Failure {
  std::string uri;
  GQuark domain = 0;
  int code = 0;
  std::string message;
};
std::mutex g_failures_mu;
std::vector<Failure> g_failures;

gboolean record_failure_cb(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
  std::lock_guard g(g_failures_mu);
  g_failures.push_back({uri ? uri : "", error->domain, error->code, error->message});
  return FALSE;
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
  }
}

std::string library_address() { return shell::app_page_url(shell::AppRoute::library()).to_string(); }

std::string address() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri ? uri : "";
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

TEST(FailingSite, AFailedStartUpProbeFallsBackOnTheFailedLoad) {
  ASSERT_TRUE(pump_until(library_shown, 60s)) << address() << "\n" << describe(failures());
  // The failed probe opened attempt 1, the failed load settled it as attempt
  // 2. The 15 s watchdog settles nothing: had it fired, this would be 1.
  EXPECT_EQ(attempt().generation, 2u);
  EXPECT_FALSE(attempt().pending);
  EXPECT_TRUE(offline());
  auto seen = failures();
  ASSERT_FALSE(seen.empty());
  expect_the_sites_error(seen.front());
#ifndef MO_STAND_IN_PAGES
  // The library page has settled, saying there is no connection; then the
  // picture.
  const std::string settled =
      "const h = document.querySelector('h1'); const s = document.querySelector('header "
      "[role=status]');"
      "return !!h && h.textContent === 'Offline library' && !document.querySelector('[aria-busy="
      "true]') && !!s && s.textContent === 'No connection';";
  EXPECT_TRUE(pump_until([&] { return run_js(settled) == "true"; }, 30s))
      << run_js("return document.body.innerText;");
  EXPECT_TRUE(screenshot(results_dir() / ("load-failure-" + g_kind + ".png")));
#endif
}

TEST(FailingSite, ReloadTriesOnceAndFallsBackAgain) {
  ASSERT_TRUE(pump_until(library_shown, 60s));
  StderrCapture log;
  const Attempt before = attempt();
  const size_t failures_before = failures().size();
  shell::on_menu_event(*shell().app, "reload");
  ASSERT_TRUE(pump_until(
      [&] { return log_count(log, shell::kSiteUnreachableLog) == 1 && library_shown(); }, 60s))
      << log.text();
  EXPECT_EQ(log_count(log, shell::kProbeFailedLog), 1);
  EXPECT_EQ(attempt().generation, before.generation + 2);  // settled by the failure
  auto seen = failures();
  ASSERT_EQ(seen.size(), failures_before + 1) << describe(seen);
  expect_the_sites_error(seen.back());
  // One try: nothing more follows on its own.
  pump_for(2s);
  EXPECT_EQ(log_count(log, shell::kProbeFailedLog), 1);
  EXPECT_EQ(log_count(log, shell::kSiteUnreachableLog), 1);
  EXPECT_EQ(failures().size(), failures_before + 1);
  EXPECT_TRUE(library_shown());
}

TEST(FailingSite, AfterAGoodProbeTheFailedLoadFallsBack) {
  ASSERT_TRUE(pump_until(library_shown, 60s));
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
  std::unique_ptr<HttpFixture> live;
  if (gui::g_kind == "unresolvable") {
    gui::g_site = "http://morsella-site.invalid/";
  } else if (gui::g_kind == "refused") {
    gui::g_site = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  } else if (gui::g_kind == "dropped" || gui::g_kind == "tls") {
    dropper = std::make_unique<DroppingListener>();
    gui::g_site = (gui::g_kind == "tls" ? "https" : "http") + std::string("://127.0.0.1:") +
                  std::to_string(dropper->port()) + "/";
  } else if (gui::g_kind == "live") {
    live = std::make_unique<HttpFixture>();
    gui::g_live = live.get();
    auto html = [](std::string body) {
      return "<!doctype html><html><head><meta charset=\"utf-8\"><title>site</title></head><body>" +
             body + "</body></html>";
    };
    live->reply("/", 200, html("<p>The site.</p>"), {}, "text/html");
    live->reply("/page", 200, html("<p>A page of the site.</p>"), {}, "text/html");
    live->on("/hang", [&live](const ReceivedRequest&, Response&) { live->stall(); });
    live->reply("/download", 200, "paper", {{"Content-Disposition", "attachment; filename=paper.bin"}},
                "application/octet-stream");
    gui::g_site = live->url("/");
  } else {
    fprintf(stderr, "usage: %s --site=unresolvable|refused|dropped|tls|live\n", argv[0]);
    return 2;
  }
  // Each kind of site has its own tests.
  std::string filter = live ? "--gtest_filter=LiveSite.*" : "--gtest_filter=FailingSite.*";
  args.insert(args.end() - 1, filter.data());
  ++count;

  return gui::run_gui_tests(
      count, args.data(), mo::app::test_mock_environment(gui::g_site),
      [](mo::shell::Shell&) {
        g_signal_connect(gui::main_view(), "load-failed", G_CALLBACK(gui::record_failure_cb),
                         nullptr);
      },
      [](mo::shell::Shell& s) {
        // The system's probe, unless a test says the site answers.
        auto real = mo::shell::system_site_probe();
        s.app->manage(std::make_shared<mo::shell::SiteProbe>(mo::shell::SiteProbe{
            [real](std::string_view url, mo::Millis limit, std::stop_token stop) {
              return gui::g_probe_says_up.load() || real->reachable(url, limit, stop);
            }}));
      });
}
