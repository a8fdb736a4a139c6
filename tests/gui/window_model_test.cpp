// The main window played as users meet it: from the program's start to
// 20 s, what the program does by itself (the site check answering that the
// site is up or not, the 15 s fallback, the reload after a lost web process,
// the minute's quiet check) meets what the user asks (Ctrl+R and View >
// Reload, Ctrl+L, the menu's pages, a deep link handed over by a second
// launch, "Back to Morsella" clicked in the page). One program start per
// run: --case=NAME for a named case, --seed=N for a generated one.
//
// The oracle knows nothing of how the program decides. It keeps its own
// ledger of what the program learnt of the site (each check's answer, each
// page of the site that loaded or failed) and, from what the test did and
// what the site was: the window ends on the last page asked (a page of the
// site that could not come: the offline library), or, with nothing asked
// since the last check began, on what that check found (the site when it
// answered, else the offline library). A reload while the ledger says the
// site was last found unreachable is the user asking whether it is back: a
// new check. Never on the dark launch page or a blank view, the stopped
// page answered by its button, and the program's own pages say what the
// ledger last found, from the moment it is known.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/app/core.h"
#include "core/app/environment.h"
#include "gui/gui_harness.h"
#include "shell/app/app_route.h"
#include "shell/app/local_page.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"
#include "shell/main_window.h"
#include "shell/platform/web_view_window.h"
#include "support/http_fixture.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the run's plan ----

// What the site does with a request.
enum class Reach { Up, Dropped, Silent };
const char* reach_name(Reach r) { return r == Reach::Up ? "up" : r == Reach::Dropped ? "dropped" : "silent"; }

// From `at` on, the site does `reach`; or from when event `on_event` is
// done, when there is one.
struct SiteChange {
  Millis at{0};
  Reach reach = Reach::Up;
  int on_event = -1;
};

enum class Do {
  Kill,
  CtrlR,
  CtrlL,
  Menu,  // a menu item: a page, or View > Reload ("reload")
  DeepLink,
  Recheck,
  Back,  // "Back to Morsella" clicked, as the page shows it
  Look,  // the page of ours on screen is read: it says what was last found
  Wait,  // nothing: a moment the site's changes can be tied to
};

// When an event is due: `after` past an anchor.
enum class Anchor {
  Start,            // the program's start
  Previous,         // the previous event
  LaunchCommitted,  // at once, when the launch page has committed (before it has loaded)
  OwnPageCommitted, // at once, when a page of our own (not the launch page) has committed
                    // after the previous event
  LaunchLoaded,     // the launch page loaded
  LibraryLoaded,    // the offline library loaded (after the previous event)
  CheckAnswered,    // a site attempt's check answered (after the previous event)
  // At once, when the web process has put the release notes up (it asks for
  // their picture), before the window has heard of it: the window is held
  // from the engine's answer to their response until then.
  ReleasesPutUp,
};

struct Event {
  Event() = default;
  Event(Do w, Millis a = Millis(0), Anchor from = Anchor::Start, std::string argument = {})
      : what(w), after(a), anchor(from), arg(std::move(argument)) {}
  Do what = Do::CtrlR;
  Millis after{0};
  Anchor anchor = Anchor::Start;
  std::string arg;  // the menu's action; the deep link's paper
};

struct Plan {
  std::string name;
  std::vector<SiteChange> site;  // the first at 0
  // How long each check of the site takes before it answers, in turn (the
  // last repeats); a check may also wait for an event to have happened.
  std::vector<Millis> check_delays{2000ms};
  int first_check_after_event = -1;
  // How long the check behind "Back to Morsella" takes.
  Millis back_check_delay{1000ms};
  std::vector<Event> events;
  // Pages of the site that answer only after a while.
  std::map<std::string, Millis> slow;
};

std::string describe(const Plan& plan) {
  static const char* names[] = {"kill",    "ctrl+r", "ctrl+l", "menu", "deep link",
                                "recheck", "back to morsella", "look", "wait"};
  static const char* anchors[] = {"start",         "previous",       "launch committed",
                                  "own page committed", "launch loaded", "library loaded",
                                  "check answered", "the release notes put up"};
  std::string out = plan.name + ": site";
  for (const SiteChange& c : plan.site)
    out += " " + std::string(reach_name(c.reach)) +
           (c.on_event >= 0 ? "@event " + std::to_string(c.on_event) : "@" + std::to_string(c.at.count()));
  out += "; checks";
  for (Millis d : plan.check_delays) out += " " + std::to_string(d.count());
  out += ", back to morsella's " + std::to_string(plan.back_check_delay.count());
  if (plan.first_check_after_event >= 0)
    out += " (first after event " + std::to_string(plan.first_check_after_event) + ")";
  for (const auto& [path, delay] : plan.slow) out += "; " + path + " answers in " + std::to_string(delay.count());
  out += "; events:";
  for (const Event& e : plan.events)
    out += std::string(" [") + names[int(e.what)] + (e.arg.empty() ? "" : " " + e.arg) + " " +
           std::to_string(e.after.count()) + "ms after " + anchors[int(e.anchor)] + "]";
  return out;
}

// The named cases: what the window issues found, each in the order users met it.
Plan named_plan(const std::string& name) {
  Plan p;
  p.name = name;
  if (name == "reload-after-a-death-on-the-launch-page") {
    // The launch page's web process is killed 0.3 s after it loaded and
    // Ctrl+R comes 0.3 s later, while the check waits; then the site answers.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.first_check_after_event = 1;
    p.events = {{Do::Kill, 300ms, Anchor::LaunchLoaded}, {Do::CtrlR, 300ms, Anchor::Previous}};
  } else if (name == "reload-after-a-death-while-the-launch-page-loads") {
    // The same, killed before the launch page has loaded.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.first_check_after_event = 1;
    p.events = {{Do::Kill, 0ms, Anchor::LaunchCommitted}, {Do::CtrlR, 300ms, Anchor::Previous}};
  } else if (name == "a-page-asked-while-a-failing-check-waits") {
    // Sync folders chosen while the check waits for a site that never
    // answers; 15 s after it failed the fallback comes.
    p.site = {{0ms, Reach::Silent}};
    p.check_delays = {1000ms};
    p.first_check_after_event = 0;
    p.events = {{Do::Menu, 300ms, Anchor::LaunchLoaded, "sync_folders"}};
  } else if (name == "a-page-asked-after-the-check-failed") {
    p.site = {{0ms, Reach::Silent}};
    p.check_delays = {1000ms};
    p.events = {{Do::Menu, 4000ms, Anchor::Start, "sync_folders"}};
  } else if (name == "a-page-asked-while-a-retrys-check-waits") {
    // The site refuses at the start (the library shows at once), then falls
    // silent; Ctrl+R there is a new check, and Sync folders is chosen while
    // it waits.
    p.site = {{0ms, Reach::Dropped}, {0ms, Reach::Silent, 0}};
    p.check_delays = {300ms, 2000ms};
    p.events = {{Do::CtrlR, 500ms, Anchor::LibraryLoaded},
                {Do::Menu, 500ms, Anchor::Previous, "sync_folders"}};
  } else if (name == "the-library-asked-before-the-launch-page-loaded") {
    // Ctrl+L before the launch page has loaded, the site silent: the library
    // must say what the program found when its check failed, whatever
    // events it missed while it loaded.
    p.site = {{0ms, Reach::Silent}};
    p.check_delays = {1500ms};
    p.events = {{Do::CtrlL, 0ms, Anchor::Start}};
  } else if (name == "sync-folders-asked-before-the-launch-page-loaded") {
    p.site = {{0ms, Reach::Silent}};
    p.check_delays = {1500ms};
    p.events = {{Do::Menu, 0ms, Anchor::Start, "sync_folders"}};
  } else if (name == "a-paper-that-cannot-come-over-our-own-page") {
    // Our own page shown, a deep link to a paper of a site that drops the
    // connection: the library takes the page's place within the same
    // document (no load), and says the site is unreachable.
    p.site = {{0ms, Reach::Dropped}};
    p.check_delays = {1000ms};
    p.events = {{Do::Menu, 0ms, Anchor::Start, "sync_folders"}, {Do::DeepLink, 4000ms, Anchor::Start, "2"}};
  } else if (name == "reload-after-a-death-on-our-own-page") {
    // The library asked, its web process killed, Ctrl+R at once: the
    // library, not the first page.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.events = {{Do::CtrlL, 3000ms, Anchor::Start},
                {Do::Kill, 300ms, Anchor::LibraryLoaded},
                {Do::CtrlR, 300ms, Anchor::Previous}};
  } else if (name == "a-site-page-asked-while-our-page-loads") {
    // A page of a site that drops the connection asked the moment our own
    // page committed, before its scripts came: what the failed load leaves
    // on screen is that page, cut short; the library must not be drawn
    // within it (blank) but loaded.
    p.site = {{0ms, Reach::Dropped}};
    p.check_delays = {500ms};
    p.first_check_after_event = 1;
    p.events = {{Do::Menu, 4000ms, Anchor::Start, "sync_folders"}, {Do::Menu, 0ms, Anchor::OwnPageCommitted, "release_notes"}};
  } else if (name == "a-reload-on-a-page-kept-while-the-check-waits") {
    // The site fails at the start; Sync folders is chosen while the check
    // waits, and stays; the site comes back; Ctrl+R asks whether it is back.
    p.site = {{0ms, Reach::Silent}, {0ms, Reach::Up, 1}};
    p.check_delays = {1000ms, 200ms};
    p.first_check_after_event = 0;
    p.events = {{Do::Menu, 300ms, Anchor::LaunchLoaded, "sync_folders"},
                {Do::Wait, 500ms, Anchor::CheckAnswered},
                {Do::CtrlR, 1000ms, Anchor::Previous}};
  } else if (name == "view-reload-on-the-library-asked-after-the-fallback") {
    // The site refuses at the start (the fallback at once); Ctrl+L asks for
    // the library again; the site comes back; View > Reload.
    p.site = {{0ms, Reach::Dropped}, {0ms, Reach::Up, 1}};
    p.check_delays = {1000ms, 200ms};
    p.events = {{Do::CtrlL, 500ms, Anchor::LibraryLoaded},
                {Do::Wait, 500ms, Anchor::Previous},
                {Do::Menu, 1000ms, Anchor::Previous, "reload"}};
  } else if (name == "a-page-kept-says-no-connection-once-the-check-fails") {
    // Sync folders chosen while a failing check waits: the moment the check
    // fails, the page says so (not 15 s later).
    p.site = {{0ms, Reach::Silent}};
    p.check_delays = {1000ms};
    p.first_check_after_event = 0;
    p.events = {{Do::Menu, 300ms, Anchor::LaunchLoaded, "sync_folders"},
                {Do::Look, 500ms, Anchor::CheckAnswered}};
  } else if (name == "back-to-morsella-yields-to-a-page-asked-during-its-check") {
    // The site shown, Ctrl+L, "Back to Morsella"; Sync folders chosen while
    // its check waits: Sync folders, not the site.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.back_check_delay = 2500ms;
    p.events = {{Do::CtrlL, 1000ms, Anchor::CheckAnswered},
                {Do::Back, 500ms, Anchor::LibraryLoaded},
                {Do::Menu, 500ms, Anchor::Previous, "sync_folders"}};
  } else if (name == "back-to-morsella-yields-to-a-deep-link-during-its-check") {
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.back_check_delay = 4000ms;
    p.events = {{Do::CtrlL, 1000ms, Anchor::CheckAnswered},
                {Do::Back, 500ms, Anchor::LibraryLoaded},
                {Do::DeepLink, 300ms, Anchor::Previous, "3"}};
  } else if (name == "ctrl-r-while-a-page-asked-is-on-its-way") {
    // The site shown; the release notes asked, which take 2 s to come;
    // Ctrl+R meanwhile: the release notes, not the page before them.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.slow = {{"/releases", 2000ms}};
    p.events = {{Do::Menu, 1000ms, Anchor::CheckAnswered, "release_notes"},
                {Do::CtrlR, 500ms, Anchor::Previous}};
  } else if (name == "ctrl-r-while-a-deep-link-waits-behind-the-page-before-it") {
    // Two deaths within 10 s (the stopped page), the release notes asked
    // there, and a deep link's paper handed over as the new web process puts
    // them up, before the window hears of them; the paper takes 2.5 s to
    // come, and Ctrl+R comes meanwhile: the paper, not the release notes.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {500ms};
    p.slow = {{"/papers/1", 2500ms}};
    p.events = {{Do::CtrlL, 1000ms, Anchor::CheckAnswered},
                {Do::Kill, 300ms, Anchor::LibraryLoaded},
                {Do::CtrlL, 300ms, Anchor::Previous},
                {Do::Kill, 3000ms, Anchor::Previous},
                {Do::Menu, 300ms, Anchor::Previous, "release_notes"},
                {Do::DeepLink, 0ms, Anchor::ReleasesPutUp, "1"},
                {Do::CtrlR, 500ms, Anchor::Previous}};
  } else if (name == "nothing-asked-the-site-answers") {
    // The controls: with nothing asked, the program's rule.
    p.site = {{0ms, Reach::Up}};
    p.check_delays = {1500ms};
  } else if (name == "nothing-asked-the-site-is-silent") {
    p.site = {{0ms, Reach::Silent}};
    p.check_delays = {1500ms};
  }
  return p;
}

// A run from a seed: the site, the checks' moments and a handful of events
// from the start to 20 s.
Plan generated_plan(unsigned seed) {
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Plan p;
  p.name = "seed " + std::to_string(seed);
  switch (uniform(0, 3)) {
    case 0:
      p.site = {{0ms, Reach::Up}};
      break;
    case 1:
      p.site = {{0ms, Reach::Dropped}};
      break;
    case 2:
      p.site = {{0ms, Reach::Silent}};
      break;
    default:  // the site comes back
      p.site = {{0ms, Reach::Dropped}, {Millis(uniform(3000, 15000)), Reach::Up}};
      break;
  }
  p.check_delays.clear();
  for (int i = 0; i < 6; ++i) p.check_delays.push_back(Millis(uniform(200, 4800)));
  const int count = uniform(2, 6);
  int kills = 0, links = 0;
  std::vector<std::pair<int, Event>> timed;
  for (int i = 0; i < count; ++i) {
    const int at = uniform(0, 20000);
    Event e;
    switch (uniform(0, 8)) {
      case 0:
      case 1:
        if (kills < 2) {
          ++kills;
          e.what = Do::Kill;
          timed.push_back({at, e});
          // Often a reload right after: the moment the engine has no page.
          if (uniform(0, 1)) timed.push_back({at + uniform(200, 800), Event{Do::CtrlR}});
          continue;
        }
        e.what = Do::CtrlR;
        break;
      case 2:
        e.what = Do::CtrlR;
        break;
      case 3:
        e.what = Do::CtrlL;
        break;
      case 4:
      case 5: {
        static const char* items[] = {"sync_folders", "library", "release_notes"};
        e.what = Do::Menu;
        e.arg = items[uniform(0, 2)];
        break;
      }
      case 6:
        if (links < 2) {
          ++links;
          e.what = Do::DeepLink;
          e.arg = std::to_string(uniform(1, 9));
          break;
        }
        e.what = Do::CtrlL;
        break;
      default:
        e.what = Do::Recheck;
        break;
    }
    timed.push_back({at, e});
  }
  // What the user does to see the site again, and reading the page: while
  // the site is down and, when it comes back, after. (Drawn after the rest,
  // so a seed plays what it played before, and these besides.)
  if (p.site.size() == 1 && p.site[0].reach == Reach::Silent && uniform(0, 1))
    p.site.push_back({Millis(uniform(3000, 15000)), Reach::Up});
  auto again = [&] {
    switch (uniform(0, 3)) {
      case 0:
        return Event{Do::CtrlR};
      case 1:
        return Event{Do::Menu, 0ms, Anchor::Start, "reload"};
      default:
        return Event{Do::Back};
    }
  };
  const int extra = uniform(1, 3);
  for (int i = 0; i < extra; ++i) {
    timed.push_back({uniform(0, 20000), again()});
    if (uniform(0, 1)) timed.push_back({uniform(0, 20000), Event{Do::Look}});
  }
  if (p.site.size() > 1) {
    const int back = static_cast<int>(p.site.back().at.count());
    timed.push_back({back + uniform(300, 4000), again()});
    timed.push_back({back + uniform(300, 6000), Event{Do::Look}});
  }
  std::stable_sort(timed.begin(), timed.end(), [](auto& a, auto& b) { return a.first < b.first; });
  // At least 0.3 s apart, so the order in which they were asked is the
  // order the program saw them in.
  int last = -1000;
  for (auto& [at, e] : timed) {
    at = std::max(at, last + 300);
    last = at;
    e.after = Millis(at);
    e.anchor = Anchor::Start;
    p.events.push_back(e);
  }
  return p;
}

// ---- what the run saw ----

HttpFixture* g_site = nullptr;
Plan g_plan;
Clock::time_point g_start;

Millis since_start() { return std::chrono::duration_cast<Millis>(Clock::now() - g_start); }

// The site's changes as they happened (those tied to an event: when it was done).
std::mutex g_site_mu;
std::vector<SiteChange> g_site_changes;

Reach reach_at(Millis at) {
  std::lock_guard g(g_site_mu);
  Reach r = Reach::Up;
  for (const SiteChange& c : g_site_changes)
    if (c.on_event < 0 && c.at <= at) r = c.reach;
  return r;
}

// Every check of the site the program made, as the probe saw it.
enum class Source {
  Attempt,   // a site attempt: the start-up's, or a retry's
  Recheck,   // the minute's quiet check
  OpenSite,  // the check behind "Back to Morsella"
};
struct Check {
  Millis called{0};
  Millis answered{-1};
  Source source = Source::Attempt;
  bool up = false;
  bool recheck() const { return source == Source::Recheck; }
  bool attempt() const { return source == Source::Attempt; }
};
std::mutex g_mu;
std::condition_variable_any g_cv;
std::vector<Check> g_checks;
int g_events_done = 0;
std::thread::id g_site_task;  // the thread of the first attempt, whose loop re-checks
thread_local bool tl_recheck = false;

// A command's task runs on a thread named after it.
bool on_a_command_thread(std::string_view command) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string_view(name) == std::string("command ").append(command).substr(0, 15);
}

bool probe(std::stop_token stop) {
  std::unique_lock lock(g_mu);
  Source source = Source::Attempt;
  if (on_a_command_thread("open_site"))
    source = Source::OpenSite;
  else if (tl_recheck || (!g_checks.empty() && std::this_thread::get_id() == g_site_task))
    source = Source::Recheck;
  if (g_checks.empty() && source == Source::Attempt) g_site_task = std::this_thread::get_id();
  int attempts = 0;
  for (const Check& c : g_checks) attempts += c.attempt() ? 1 : 0;
  const size_t index = g_checks.size();
  g_checks.push_back(Check{since_start(), Millis(-1), source, false});
  const Millis delay =
      source == Source::Recheck    ? 200ms
      : source == Source::OpenSite ? g_plan.back_check_delay
                                   : g_plan.check_delays[std::min<size_t>(attempts, g_plan.check_delays.size() - 1)];
  const int wait_for = attempts == 0 && source == Source::Attempt ? g_plan.first_check_after_event : -1;
  Clock::time_point due = Clock::now() + delay;
  // Anchored on an event: the delay runs from when it happened.
  if (wait_for >= 0) {
    if (!g_cv.wait(lock, stop, [&] { return g_events_done > wait_for; })) return false;
    due = Clock::now() + delay;
  }
  g_cv.wait_until(lock, stop, due, [] { return false; });
  if (stop.stop_requested()) return false;
  const bool up = reach_at(since_start()) == Reach::Up;
  g_checks[index].answered = since_start();
  g_checks[index].up = up;
  g_cv.notify_all();
  return up;
}

// A page asked of the window (its address; "" for a reload or a retry).
struct Asked {
  Millis at{0};
  std::string page;
  Reach reach = Reach::Up;  // the site's, for a page of the site
  // "Back to Morsella": asked only if its own check finds the site; the
  // button as the page showed it just before the click and just after.
  bool back = false;
  bool enabled_before = false;
  bool enabled_after = false;
};
std::vector<Asked> g_asked;
std::vector<Millis> g_kills;
std::vector<Millis> g_deaths_heard_at;  // when the window heard of each kill
// The user's reloads (Ctrl+R, View > Reload, the stopped page's button).
struct Reload {
  Millis at{0};
  std::string how;
};
std::vector<Reload> g_reloads;
std::vector<std::string> g_log;  // what the driver did, for the failure message

// The main view's load steps.
struct LoadStep {
  Millis at{0};
  WebKitLoadEvent event;
  std::string uri;
};
std::vector<LoadStep> g_loads;
bool g_commit_since_kill = false;

// What the program learnt of the site from its pages (main thread): a page
// of the site loaded (up), or failed while the site did not answer (down;
// a load given up because another was asked teaches nothing).
struct Finding {
  Millis at{0};
  bool up = false;
  std::string what;
};
std::vector<Finding> g_page_findings;
bool g_load_failed = false;  // the load under way failed

bool is_site_address(std::string_view uri) {
  const std::string base = g_site->url("");
  return uri.starts_with(base) && (uri.size() == base.size() || uri[base.size()] == '/');
}

gboolean record_load_failed_hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 4) return TRUE;
  g_load_failed = true;
  const char* uri = g_value_get_string(&values[2]);
  const auto* error = static_cast<const GError*>(g_value_get_boxed(&values[3]));
  const bool cancelled = error && ((error->domain == WEBKIT_NETWORK_ERROR &&
                                    error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                   g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  if (uri && is_site_address(uri) && !cancelled && reach_at(since_start()) != Reach::Up)
    g_page_findings.push_back({since_start(), false, std::string("a page of the site failed: ") + uri});
  return TRUE;
}
// An event done at once when the page at `g_commit_uri` commits.
std::string g_commit_uri;
std::function<void()> g_on_commit;

// Web process deaths the view has reported (after the program heard of each).
int g_deaths_heard = 0;
void record_death_cb(WebKitWebView*, int, gpointer) { ++g_deaths_heard; }

void record_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  g_loads.push_back({since_start(), event, uri ? uri : ""});
  if (event == WEBKIT_LOAD_STARTED) g_load_failed = false;
  if (event == WEBKIT_LOAD_FINISHED && !g_load_failed) {
    WebKitWebResource* main = webkit_web_view_get_main_resource(view);
    const char* document = main ? webkit_web_resource_get_uri(main) : nullptr;
    if (document && is_site_address(document))
      g_page_findings.push_back({since_start(), true, std::string("a page of the site loaded: ") + document});
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_commit_since_kill = true;
  // The document's own address: the view may name a newer one already.
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  const char* document = main ? webkit_web_resource_get_uri(main) : nullptr;
  auto is = [](const std::string& uri) {
    return uri == g_commit_uri || (g_commit_uri.find('#') == std::string::npos && uri.starts_with(g_commit_uri + "#"));
  };
  if (g_on_commit && (is(g_loads.back().uri) || (document && is(document)))) {
    auto act = std::move(g_on_commit);
    g_on_commit = nullptr;
    act();
  }
}

std::string loads_text() {
  static const char* names[] = {"started", "redirected", "committed", "finished"};
  std::string out;
  for (const LoadStep& s : g_loads)
    out += std::to_string(s.at.count()) + " " + names[s.event] + " " + s.uri + "\n";
  return out;
}

std::string checks_text() {
  std::lock_guard g(g_mu);
  std::string out;
  for (const Check& c : g_checks)
    out += std::string(c.recheck() ? "recheck" : c.attempt() ? "check" : "back to morsella's check") +
           " called " + std::to_string(c.called.count()) + " answered " + std::to_string(c.answered.count()) +
           (c.up ? " up" : " down") + "\n";
  return out;
}

// The ledger: everything the program learnt of the site, in order. A check
// behind "Back to Morsella" that fails changes nothing the program holds
// (the button only says it cannot reach the site).
std::vector<Finding> findings() {
  std::vector<Finding> out = g_page_findings;
  {
    std::lock_guard g(g_mu);
    for (const Check& c : g_checks)
      if (c.answered.count() >= 0 && (c.up || c.source != Source::OpenSite))
        out.push_back({c.answered, c.up,
                       std::string(c.recheck() ? "the minute's check" : c.attempt() ? "a check" : "back to morsella's check") +
                           (c.up ? " found the site" : " found no site")});
  }
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.at < b.at; });
  return out;
}

// What the program last learnt of the site by `at` (before anything, that
// it is there: the program starts online). `settled`: nothing was learnt in
// the second before, which the program may still be taking in.
struct LastFound {
  bool up = true;
  std::string what = "nothing yet";
  Millis at{-1};
  bool settled = true;
};
LastFound last_found(Millis at) {
  LastFound out;
  for (const Finding& f : findings()) {
    if (f.at > at) break;
    out.up = f.up;
    out.what = f.what;
    out.at = f.at;
    if (f.at > at - 1000ms) out.settled = false;
  }
  return out;
}

// The first page of the site that loaded after `at` (-1 for none).
Millis site_shown_after(Millis at) {
  for (const Finding& f : g_page_findings)
    if (f.up && f.at >= at) return f.at;
  return Millis(-1);
}

std::string story() {
  std::string out = describe(g_plan) + "\ndone:\n";
  for (const std::string& l : g_log) out += "  " + l + "\n";
  for (const Reload& r : g_reloads) {
    const Millis shown = site_shown_after(r.at);
    out += "  " + r.how + " at " + std::to_string(r.at.count()) + ": " +
           (shown.count() < 0 ? std::string("no page of the site loaded after it")
                              : "a page of the site loaded " + std::to_string((shown - r.at).count()) + " ms after") +
           "\n";
  }
  out += "findings:\n";
  for (const Finding& f : findings()) out += "  " + std::to_string(f.at.count()) + " " + f.what + "\n";
  return out + "checks:\n" + checks_text() + "loads:\n" + loads_text();
}

std::string address() {
  const char* uri = webkit_web_view_get_uri(main_view());
  return uri ? uri : "";
}
std::string site(const std::string& path) { return g_site->url(path); }
std::string library_address() { return shell::app_page_url(shell::AppRoute::library()).to_string(); }
std::string sync_address() { return shell::app_page_url(shell::AppRoute::sync()).to_string(); }
GtkWidget* window() { return GTK_WIDGET(shell().main_window->gtk_window()); }

bool finished_since(size_t from, const std::string& uri) {
  for (size_t i = from; i < g_loads.size(); ++i)
    if (g_loads[i].event == WEBKIT_LOAD_FINISHED && g_loads[i].uri == uri) return true;
  return false;
}

// ---- the driver ----

void note(const std::string& what) { g_log.push_back(std::to_string(since_start().count()) + " " + what); }

// `at_once`: the process has just put a page up (the event is tied to a
// load of it), so it is past its start.
void kill_the_web_process(bool at_once) {
  // Only a process that has put a page up: one killed in its first moments
  // ends the whole program inside the engine (a known fault of WebKitGTK's
  // launcher that no program can keep from happening).
  std::vector<pid_t> processes = web_processes();
  if (!at_once)
    pump_until(
        [&] {
          processes = web_processes();
          if (!g_commit_since_kill || processes.empty()) return false;
          // A process the engine made for a page still on its way may not
          // have put one up yet: a second old, it is past its start.
          for (pid_t pid : processes)
            if (process_age_ms(pid) < 1000) return false;
          return true;
        },
        10s);
  if (!g_commit_since_kill || processes.empty()) {
    note("no web process to kill (the page stopped, or none came up)");
    return;
  }
  for (pid_t pid : processes) kill(pid, SIGKILL);
  g_commit_since_kill = false;
  g_kills.push_back(since_start());
  note("killed the web process");
  // What comes after is timed from when the window knows, as a user's key
  // after a page went blank is.
  const int before = g_deaths_heard;
  if (pump_until([&] { return g_deaths_heard > before; }, 5s)) note("the window heard of it");
  g_deaths_heard_at.push_back(since_start());
}

void ask(const std::string& page) {
  Asked a{since_start(), page, reach_at(since_start())};
  g_asked.push_back(a);
}

std::vector<std::thread> g_threads;

std::string text_of(const std::string& selector) {
  return run_js("const e = document.querySelector(" + std::string("'") + selector +
                "'); return e ? e.textContent.trim() : null;");
}

constexpr const char* kFindBackButton =
    "const b = [...document.querySelectorAll('header button')].find(b => "
    "b.textContent.includes('Back to Morsella'));";

// A page of ours (not the launch page) on screen, loaded, with its header
// (what the page below it is still fetching does not matter here).
bool our_page_drawn() {
  const std::string now = address();
  if (!shell::is_local_page(now) || now.find("launch") != std::string::npos) return false;
  if (webkit_web_view_is_loading(main_view()) || reload_button()) return false;
#ifdef MO_STAND_IN_PAGES
  // The stand-in pages of a build without the pages draw nothing to read.
  return false;
#else
  // Its scripts draw it a moment after it loaded.
  return pump_until(
      [] { return run_js("return document.querySelector('header [role=status]') !== null;") == "true"; }, 10s);
#endif
}

// Our page says of the connection what the program last found ("No
// connection", "Back to Morsella" disabled, once a check or a page of the
// site failed; "Connected" otherwise), within `limit` of what it last
// found (the page hears of it through an event).
::testing::AssertionResult page_says_what_was_found(Millis limit) {
  std::string said, disabled;
  LastFound found;
  const bool agrees = pump_until(
      [&] {
        found = last_found(since_start());
        said = text_of("header [role=status]");
        disabled = run_js(std::string(kFindBackButton) + " return b ? b.disabled : null;");
        return said == (found.up ? "\"Connected\"" : "\"No connection\"") &&
               disabled == (found.up ? "false" : "true");
      },
      limit);
  if (agrees) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the page says " << said << " with \"Back to Morsella\" disabled " << disabled
         << ", and the program last found " << (found.up ? "the site" : "no site") << " ("
         << found.what << " at " << found.at.count() << " ms; now " << since_start().count() << " ms)";
}

// "Back to Morsella" where the page shows it, clicked with the pointer, once
// the page says what the program last found (a page just drawn says
// "Connected" until it has read the state).
void press_back_to_morsella() {
  if (!our_page_drawn()) {
    note("back to morsella: no page of ours drawn");
    return;
  }
  EXPECT_TRUE(page_says_what_was_found(10s)) << story();
  const std::string box = run_js(std::string(kFindBackButton) +
                                 " if (!b) return null; const r = b.getBoundingClientRect();"
                                 " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), b.disabled];");
  double x = 0, y = 0;
  char disabled[8] = {};
  if (std::sscanf(box.c_str(), "[%lf,%lf,%5[a-z]]", &x, &y, disabled) != 3) {
    ADD_FAILURE() << "no \"Back to Morsella\" on " << address() << ": " << box;
    return;
  }
  Asked press{since_start(), site("/"), Reach::Up, /*back=*/true};
  press.enabled_before = std::string_view(disabled) == "false";
  ASSERT_TRUE(click_at(GTK_WIDGET(main_view()), x, y));
  // The state may have changed as the click went in: the page's word after it.
  press.enabled_after = run_js(std::string(kFindBackButton) + " return b ? b.disabled : null;") == "false";
  g_asked.push_back(press);
  note(std::string("back to morsella, ") + (press.enabled_before ? "enabled" : "disabled") +
       (press.enabled_after == press.enabled_before ? "" : press.enabled_after ? ", then enabled" : ", then disabled"));
}

void perform(const Event& e) {
  switch (e.what) {
    case Do::Kill:
      kill_the_web_process(e.anchor != Anchor::Start && e.anchor != Anchor::Previous);
      return;
    case Do::CtrlR:
      g_reloads.push_back({since_start(), "ctrl+r"});
      ASSERT_TRUE(press_key(window(), GDK_KEY_r, GDK_CONTROL_MASK));
      note("ctrl+r");
      return;
    case Do::CtrlL:
      ASSERT_TRUE(press_key(window(), GDK_KEY_l, GDK_CONTROL_MASK));
      ask(library_address());
      note("ctrl+l");
      return;
    case Do::Menu:
      if (e.arg == "reload") g_reloads.push_back({since_start(), "view > reload"});
      g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), e.arg.c_str(), nullptr);
      if (e.arg != "reload")
        ask(e.arg == "sync_folders" ? sync_address()
            : e.arg == "library"    ? library_address()
                                    : site("/releases"));
      note("menu " + e.arg);
      return;
    case Do::DeepLink: {
      const Millis before = since_start();
      // Tied to what the engine does before the window hears of it, the
      // link is handed over in the program as a second launch hands it: the
      // main loop stays held (waiting for a second launch would run it).
      if (e.anchor == Anchor::ReleasesPutUp)
        shell::on_second_instance(*shell().app, {"morsella://papers/" + e.arg});
      else
        EXPECT_EQ(run_second_instance(MO_DESKTOP_MOCK_PROGRAM, {"morsella://papers/" + e.arg}), 0);
      // Handed over somewhere in that time; the site did not change in it
      // (see the oracle).
      g_asked.push_back(Asked{before, site("/papers/" + e.arg), reach_at(since_start())});
      note("deep link to paper " + e.arg + " handed over (from " + std::to_string(before.count()) + ")");
      return;
    }
    case Do::Recheck: {
      // On a thread of its own, as the program's minute does it.
      g_threads.emplace_back([] {
        tl_recheck = true;
        shell::quiet_site_recheck(*shell().app, *shell().state, {});
      });
      note("the minute's check");
      return;
    }
    case Do::Back:
      press_back_to_morsella();
      return;
    case Do::Look: {
      if (!our_page_drawn()) {
        note("look: no page of ours drawn");
        return;
      }
      note("look");
      EXPECT_TRUE(page_says_what_was_found(10s)) << story();
      static int looks = 0;
      std::string shot = "window-model-" + g_plan.name + "-look-" + std::to_string(++looks) + ".png";
      std::replace(shot.begin(), shot.end(), ' ', '-');
      EXPECT_TRUE(screenshot(results_dir() / shot));
      return;
    }
    case Do::Wait:
      note("a moment");
      return;
  }
}

bool is_commit_anchor(Anchor a) {
  return a == Anchor::LaunchCommitted || a == Anchor::OwnPageCommitted || a == Anchor::ReleasesPutUp;
}

// The release notes put up by the web process: it asks the site for their
// picture once it has put them up (ReleasesPutUp).
std::mutex g_picture_mu;
std::condition_variable g_picture_cv;
bool g_picture_asked = false;
void picture_asked() {
  std::lock_guard g(g_picture_mu);
  g_picture_asked = true;
  g_picture_cv.notify_all();
}
int g_done_at_commit = -1;  // the last event done at a commit or at the release notes put up
int g_at_releases_put_up = -1;  // the event waiting for them

// The engine's answer to the release notes' response is given on the main
// loop; the web process then puts them up and tells the window. Held from
// that answer until the web process asks for their picture, the main loop
// does the event before it hears of the page.
gboolean hold_for_the_releases_hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 3 || g_at_releases_put_up < 0) return TRUE;
  if (g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
  auto* decision = WEBKIT_RESPONSE_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (!uri || uri != site("/releases") || !webkit_response_policy_decision_is_main_frame_main_resource(decision))
    return TRUE;
  // After every handler: the answer is on its way to the web process.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        const auto i = reinterpret_cast<uintptr_t>(data);
        {
          std::unique_lock lock(g_picture_mu);
          const bool put_up = g_picture_cv.wait_for(lock, 10s, [] { return g_picture_asked; });
          note(put_up ? "the web process put the release notes up" : "the release notes' picture was not asked within 10 s");
        }
        perform(g_plan.events[i]);
        g_done_at_commit = static_cast<int>(i);
        return G_SOURCE_REMOVE;
      },
      reinterpret_cast<gpointer>(uintptr_t(g_at_releases_put_up)), nullptr);
  g_at_releases_put_up = -1;
  return TRUE;
}

// Readies event `e` to be done right after its page commits (before it has
// loaded), from the main loop.
void arm_at_commit(size_t index) {
  const Event& e = g_plan.events[index];
  if (e.anchor == Anchor::ReleasesPutUp) {
    g_at_releases_put_up = static_cast<int>(index);
    return;
  }
  g_commit_uri = e.anchor == Anchor::LaunchCommitted ? std::string(shell::kLaunchPageUrl)
                                                     : shell::app_page_url(shell::AppRoute::library()).to_string();
  // Any route of that page.
  if (e.anchor == Anchor::OwnPageCommitted) g_commit_uri = g_commit_uri.substr(0, g_commit_uri.find('#'));
  g_on_commit = [index] {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          const auto i = reinterpret_cast<uintptr_t>(data);
          perform(g_plan.events[i]);
          g_done_at_commit = static_cast<int>(i);
          return G_SOURCE_REMOVE;
        },
        reinterpret_cast<gpointer>(uintptr_t{index}), nullptr);
  };
}

void play() {
  Clock::time_point previous = g_start;
  for (size_t i = 0; i < g_plan.events.size(); ++i) {
    const Event& e = g_plan.events[i];
    if (is_commit_anchor(e.anchor)) {
      // The first event is readied before the main loop first runs.
      if (i > 0) arm_at_commit(i);
      ASSERT_TRUE(pump_until([&] { return g_done_at_commit == static_cast<int>(i); }, 60s)) << story();
    } else {
      Clock::time_point from = previous;
      if (e.anchor == Anchor::Start) from = g_start;
      const size_t loads_from = [&] {
        // The load that anchors the event, after the previous event.
        const Millis p = std::chrono::duration_cast<Millis>(previous - g_start);
        size_t k = 0;
        while (k < g_loads.size() && g_loads[k].at < p) ++k;
        return k;
      }();
      if (e.anchor == Anchor::LaunchLoaded || e.anchor == Anchor::LibraryLoaded) {
        const std::string page = e.anchor == Anchor::LaunchLoaded ? std::string(shell::kLaunchPageUrl)
                                                                  : library_address();
        ASSERT_TRUE(pump_until([&] { return finished_since(loads_from, page); }, 60s)) << story();
        from = Clock::now();
      }
      if (e.anchor == Anchor::CheckAnswered) {
        const Millis p = std::chrono::duration_cast<Millis>(previous - g_start);
        ASSERT_TRUE(pump_until(
            [&] {
              std::lock_guard g(g_mu);
              return std::any_of(g_checks.begin(), g_checks.end(),
                                 [&](const Check& c) { return c.attempt() && c.answered >= p; });
            },
            60s))
            << story();
        from = Clock::now();
      }
      const Clock::time_point due = from + e.after;
      pump_until([&] { return Clock::now() >= due; }, 120s);
      perform(e);
    }
    previous = Clock::now();
    {
      std::lock_guard g(g_site_mu);
      for (SiteChange& c : g_site_changes)
        if (c.on_event == static_cast<int>(i)) {
          c.at = since_start();
          c.on_event = -1;
        }
    }
    {
      std::lock_guard g(g_mu);
      g_events_done = static_cast<int>(i) + 1;
    }
    g_cv.notify_all();
  }
}

bool every_check_answered() {
  std::lock_guard g(g_mu);
  for (const Check& c : g_checks)
    if (c.answered.count() < 0) return false;
  return !g_checks.empty();
}

// Whether the window has shown, since the last web process it lost, that
// it has a new one (a load can start only then) or that the page stopped.
bool the_window_knows_its_new_process() {
  if (g_deaths_heard_at.empty()) return true;
  const Millis heard = g_deaths_heard_at.back();
  for (const LoadStep& step : g_loads)
    if (step.at >= heard && step.event == WEBKIT_LOAD_STARTED) return true;
  return reload_button() != nullptr;
}

// Runs the loop until nothing the program does by itself is still to come:
// every check answered, 15 s past the last failed one (its fallback), a
// moment past when the window has a new web process after the last death
// (the reload it does by itself), and the page loaded.
size_t checks_made() {
  std::lock_guard g(g_mu);
  return g_checks.size();
}

void settle() {
  for (int round = 0; round < 4; ++round) {
    const size_t checks_before = checks_made();
    pump_until([] { return since_start() >= 20s; }, 60s);
    ASSERT_TRUE(pump_until(every_check_answered, 60s)) << story();
    Millis quiet = since_start() + 1500ms;
    {
      std::lock_guard g(g_mu);
      for (const Check& c : g_checks)
        if (c.attempt() && !c.up) quiet = std::max(quiet, c.answered + 17s);
    }
    pump_until([&] { return since_start() >= quiet; }, 60s);
    ASSERT_TRUE(pump_until(the_window_knows_its_new_process, 60s))
        << "no load started and no stopped page since the last web process was lost\n" << story();
    pump_for(1500ms);
    pump_until([] { return !webkit_web_view_is_loading(main_view()); }, 20s);
    if (!reload_button()) {
      // A check may have begun meanwhile (a reload's): once more for it.
      if (checks_made() == checks_before && every_check_answered()) return;
      continue;
    }
    // The stopped page: the user takes its offer.
    g_reloads.push_back({since_start(), "the stopped page's button"});
    gtk_button_clicked(GTK_BUTTON(reload_button()));
    note("the stopped page's button");
    pump_for(500ms);
  }
}

// ---- the oracle ----

// What the last page asked (or the last check, with none asked since it
// began) says the window shows.
struct Expected {
  std::vector<std::string> pages;  // any of these
  bool may_still_load = false;     // a page of a silent site may still be on its way
  std::string why;
};

// The check behind a press of "Back to Morsella" at `at`: the first made
// after it, before the next press (null if none came).
const Check* back_check(Millis at) {
  Millis next{Millis::max()};
  for (const Asked& a : g_asked)
    if (a.back && a.at > at) next = std::min(next, a.at);
  for (const Check& c : g_checks)
    if (c.source == Source::OpenSite && c.called >= at && c.called < next) return &c;
  return nullptr;
}

// The pages asked: a press of "Back to Morsella" asks for the site only
// when its check found it.
std::vector<Asked> pages_asked() {
  std::vector<Asked> out;
  std::lock_guard g(g_mu);
  for (const Asked& a : g_asked) {
    if (!a.back) {
      out.push_back(a);
      continue;
    }
    const Check* c = back_check(a.at);
    if (c && c->answered.count() >= 0 && c->up) out.push_back(a);
  }
  return out;
}

Expected expected() {
  // A check that began after the last page asked (a retry) hands the window
  // back to the program's rule; a page asked after it takes it again.
  Check last_attempt;
  bool have_attempt = false;
  {
    std::lock_guard g(g_mu);
    for (const Check& c : g_checks)
      if (c.attempt()) {
        last_attempt = c;
        have_attempt = true;
      }
  }
  const std::vector<Asked> asked = pages_asked();
  const Asked* last_ask = asked.empty() ? nullptr : &asked.back();
  // The site changed within a moment of what decided: either outcome holds.
  auto near_a_change = [](Millis at) {
    std::lock_guard g(g_site_mu);
    for (size_t i = 1; i < g_site_changes.size(); ++i)
      if (at > g_site_changes[i].at - 1500ms && at < g_site_changes[i].at + 1500ms) return true;
    return false;
  };
  Expected out;
  if (last_ask && (!have_attempt || last_ask->at > last_attempt.called)) {
    out.why = "the last page asked, " + last_ask->page;
    if (shell::is_local_page(last_ask->page)) {
      out.pages = {last_ask->page};
      return out;
    }
    if (last_ask->reach == Reach::Up || near_a_change(last_ask->at)) out.pages.push_back(last_ask->page);
    if (last_ask->reach != Reach::Up || near_a_change(last_ask->at)) {
      out.pages.push_back(library_address());
      out.why += " (the site not answering: the offline library)";
      out.may_still_load = last_ask->reach == Reach::Silent;
    }
    return out;
  }
  out.why = std::string("nothing asked since the last check began, which found the site ") +
            (last_attempt.up ? "up" : "down");
  // After a failed check the window still tries the site, and shows it if
  // it comes before the fallback: a site back by then may be what shows.
  const bool back_in_time = [&] {
    std::lock_guard g(g_site_mu);
    // Up at some moment from the answer (less a moment) to the fallback.
    for (size_t i = 1; i < g_site_changes.size(); ++i) {
      const SiteChange& c = g_site_changes[i];
      if (c.on_event >= 0 || c.reach != Reach::Up || c.at >= last_attempt.answered + 16s) continue;
      const bool over_before = i + 1 < g_site_changes.size() && g_site_changes[i + 1].on_event < 0 &&
                               g_site_changes[i + 1].at < last_attempt.answered - 1500ms;
      if (!over_before) return true;
    }
    return false;
  }();
  if (last_attempt.up || near_a_change(last_attempt.answered) || back_in_time) out.pages.push_back(site("/"));
  if (!last_attempt.up || near_a_change(last_attempt.answered)) out.pages.push_back(library_address());
  return out;
}

// Share of the web view's pixels that are the launch page's dark and plain white.
struct Pixels {
  double dark = 0;
  double white = 0;
};
Pixels view_pixels() {
  GtkWidget* view = GTK_WIDGET(main_view());
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(view, window(), 0, 0, &x, &y);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gtk_widget_get_window(window()), x, y, a.width, a.height);
  Pixels out;
  if (!pixels) return out;
  const int w = gdk_pixbuf_get_width(pixels), h = gdk_pixbuf_get_height(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels), n = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  long dark = 0, white = 0;
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const guchar* p = data + j * stride + i * n;
      if (std::abs(p[0] - 0x1B) < 8 && std::abs(p[1] - 0x26) < 8 && std::abs(p[2] - 0x32) < 8) ++dark;
      if (p[0] > 250 && p[1] > 250 && p[2] > 250) ++white;
    }
  g_object_unref(pixels);
  out.dark = double(dark) / (double(w) * h);
  out.white = double(white) / (double(w) * h);
  return out;
}

// What the user did to see the site again, held against the ledger: a
// reload while the program had last found no site (and had had a moment to
// take that in) is a new check; "Back to Morsella" pressed while enabled is
// a check of its own.
void check_what_was_done_to_see_the_site() {
  for (const Reload& r : g_reloads) {
    const LastFound found = last_found(r.at);
    if (found.up || !found.settled) continue;
    std::lock_guard g(g_mu);
    const bool checked = std::any_of(g_checks.begin(), g_checks.end(), [&](const Check& c) {
      return c.attempt() && c.called >= r.at && c.called < r.at + 10s;
    });
    EXPECT_TRUE(checked) << r.how << " at " << r.at.count() << " ms, with no site last found ("
                         << found.what << " at " << found.at.count()
                         << " ms), did not check whether the site is back";
  }
  std::lock_guard g(g_mu);
  for (const Asked& a : g_asked) {
    if (!a.back || !a.enabled_before || !a.enabled_after) continue;
    EXPECT_NE(back_check(a.at), nullptr)
        << "\"Back to Morsella\" pressed at " << a.at.count() << " ms, enabled, checked nothing";
  }
}

void check_the_end(const std::string& shot) {
  const Expected want = expected();
  SCOPED_TRACE(want.why + "\n" + story());
  check_what_was_done_to_see_the_site();
  EXPECT_EQ(reload_button(), nullptr) << "the window ends on the stopped page";
  const std::string now = address();
  const bool loading = webkit_web_view_is_loading(main_view());
  const std::vector<Asked> asked = pages_asked();
  EXPECT_TRUE(std::find(want.pages.begin(), want.pages.end(), now) != want.pages.end() ||
              (want.may_still_load && loading && !asked.empty() && now == asked.back().page))
      << "the window ends on " << now << (loading ? " (still loading)" : "");
  EXPECT_TRUE(!loading || want.may_still_load) << now << " is still loading";
  EXPECT_EQ(now.find("launch"), std::string::npos) << "the launch page";
  EXPECT_NE(now, "");
  EXPECT_NE(now, "about:blank");

#ifdef MO_STAND_IN_PAGES
  // The stand-in pages of a build without the pages draw nothing to read.
  if (shell::is_local_page(now)) return;
#endif
  if (now.find("launch") != std::string::npos) {
    // Said above.
  } else if (shell::is_local_page(now) && !loading) {
    // Our own page, drawn: it says what the program last found, and so
    // does the program.
    EXPECT_TRUE(page_says_what_was_found(15s));
    // Checked again after a moment: an event still on its way would have
    // come by now.
    pump_for(1s);
    EXPECT_TRUE(page_says_what_was_found(0ms));
    const LastFound found = last_found(since_start());
    if (found.settled) {
      EXPECT_EQ(shell().core->connectivity.get(), !found.up)
          << "the program counts itself " << (shell().core->connectivity.get() ? "offline" : "online")
          << "; it last found " << found.what;
    }
    const std::string heading = now == sync_address() ? "\"Sync folders\"" : "\"Offline library\"";
    EXPECT_EQ(text_of("h1"), heading);
  } else if (!loading && !is_site_address(now)) {
    ADD_FAILURE() << "the window ends on " << (now.empty() ? "no address" : now)
                  << ", neither a page of ours nor of the site";
  } else if (!loading) {
    // A page of the site, as it shows it; the site answered, so the
    // program counts itself online.
    const std::string path = now.substr(site("").size());
    const std::string text = path == "/"            ? "\"The site.\""
                             : path == "/releases"  ? "\"Release notes.\""
                                                    : "\"Paper " + path.substr(path.rfind('/') + 1) + ".\"";
    EXPECT_EQ(text_of("p"), text);
    EXPECT_FALSE(shell().core->connectivity.get()) << "a page of the site showed";
  }
  EXPECT_TRUE(screenshot(results_dir() / shot));
  // Dark or blank with nothing on its way. (A page of a silent site asked
  // after the fallback is left to the engine, which keeps loading it over
  // whatever was there, blank once a web process was lost.)
  if (loading) return;
  const Pixels px = view_pixels();
  EXPECT_LT(px.dark, 0.6) << "the window is dark (the launch page)";
  EXPECT_LT(px.white, 0.995) << "the window is blank";
}

TEST(WindowModel, EndsWhereAskedOrWhereTheRuleSays) {
  struct JoinChecks {
    ~JoinChecks() {
      for (std::thread& t : g_threads) t.join();
    }
  } join;
  play();
  if (::testing::Test::HasFatalFailure()) return;
  settle();
  if (::testing::Test::HasFatalFailure()) return;
  std::string shot = "window-model-" + g_plan.name + ".png";
  std::replace(shot.begin(), shot.end(), ' ', '-');
  check_the_end(shot);
  // What happened, for reading beside the screenshot.
  fprintf(stderr, "%s", story().c_str());
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  std::vector<char*> args;
  std::string which;
  long seed = -1;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--case=", 7) == 0)
      which = argv[i] + 7;
    else if (std::strncmp(argv[i], "--seed=", 7) == 0)
      seed = std::atol(argv[i] + 7);
    else
      args.push_back(argv[i]);
  }
  gui::g_plan = seed >= 0 ? gui::generated_plan(static_cast<unsigned>(seed)) : gui::named_plan(which);
  gui::g_site_changes = gui::g_plan.site;
  if (gui::g_plan.site.empty()) {
    fprintf(stderr, "usage: %s --case=NAME | --seed=N\n", argv[0]);
    return 2;
  }
  fprintf(stderr, "%s\n", gui::describe(gui::g_plan).c_str());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  HttpFixture site;
  gui::g_site = &site;
  auto page = [](const std::string& text, const std::string& more = {}) {
    return gui::site_page("<p>" + text + "</p>" + more, "background:#dfe9d3;font:40px sans-serif;margin:48px");
  };
  site.on_other([&site, page](const ReceivedRequest& req, Response& res) {
    switch (gui::reach_at(gui::since_start())) {
      case gui::Reach::Dropped:
        return HttpFixture::drop(res);
      case gui::Reach::Silent:
        return site.stall();
      case gui::Reach::Up:
        break;
    }
    if (auto slow = gui::g_plan.slow.find(req.path); slow != gui::g_plan.slow.end())
      std::this_thread::sleep_for(slow->second);
    if (req.path == "/")
      res.set_content(page("The site."), "text/html");
    else if (req.path == "/releases")
      res.set_content(page("Release notes.", "<img src=\"/releases.png\" alt=\"\">"), "text/html");
    else if (req.path == "/releases.png") {
      gui::picture_asked();
      res.status = 404;
    } else if (req.path.rfind("/papers/", 0) == 0)
      res.set_content(page("Paper " + req.path.substr(8) + "."), "text/html");
    else
      res.status = 404;
  });

  return gui::run_gui_tests(
      count, args.data(), mo::app::test_mock_environment(site.url("/")),
      [](mo::shell::Shell&) {
        g_signal_connect(gui::main_view(), "load-changed", G_CALLBACK(gui::record_load_cb), nullptr);
        // Seen before any handler: the program's may end the signal.
        g_signal_add_emission_hook(g_signal_lookup("load-failed", WEBKIT_TYPE_WEB_VIEW), 0,
                                   gui::record_load_failed_hook, nullptr, nullptr);
        g_signal_connect(gui::main_view(), "web-process-terminated", G_CALLBACK(gui::record_death_cb),
                         nullptr);
        g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                   gui::hold_for_the_releases_hook, nullptr, nullptr);
        // A first event that must happen while the launch page loads.
        if (!gui::g_plan.events.empty() && gui::is_commit_anchor(gui::g_plan.events[0].anchor))
          gui::arm_at_commit(0);
      },
      [](mo::shell::Shell& s) {
        gui::g_start = gui::Clock::now();
        s.app->manage(std::make_shared<mo::shell::SiteProbe>(mo::shell::SiteProbe{
            [](std::string_view, mo::Millis, std::stop_token stop) { return gui::probe(stop); }}));
      },
      nullptr, /*wait_for_first_page=*/false);
}
