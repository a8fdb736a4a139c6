// What the main window shows: the service's site when it can be reached, the
// offline library page when it cannot. A site attempt probes the site (5 s)
// and sends the window there either way; after a failed probe a watchdog
// gives the page 15 s before the offline library takes over. While that
// fallback is shown the site is probed every 60 s, quietly: only a reload,
// a retry or opening the site moves the window back.
//
// Window-free: the window, the probe and the core's clock come through the
// application handle, so tests drive the whole timeline on a manual clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/app/environment.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "shell/app/app_handle.h"
#include "shell/app/app_route.h"
#include "shell/app/load_error.h"

namespace mo::app {
class Core;
}

namespace mo::shell {

struct State;

inline constexpr Millis kSiteProbeLimit{5'000};
inline constexpr Millis kPageLoadWatchdog{15'000};
inline constexpr Millis kSiteReprobePeriod{60'000};
// A lost web process: the window loads its page again after this, unless
// the process before was lost less than kWebProcessGoneAgainWithin earlier.
inline constexpr Millis kWebProcessReloadDelay{1'000};
inline constexpr Millis kWebProcessGoneAgainWithin{10'000};

inline constexpr std::string_view kProbeFailedLog =
    "probe failed: letting the window try the site once";
inline constexpr std::string_view kSiteUnreachableLog =
    "site unreachable: showing the offline library";
inline constexpr std::string_view kWebProcessGoneLog =
    "the page's web process is gone: loading the page again";
inline constexpr std::string_view kWebProcessGoneAgainLog =
    "the page's web process is gone again at once: showing that the page stopped";
inline constexpr std::string_view kWindowNotOpenMessage = "The window is not open.";
inline constexpr std::string_view kScreenNotOpenedMessage = "The screen could not be opened.";

// Whether the site answers at all (any HTTP reply) within the limit. Managed
// by type in the application handle; without one the system's is used.
struct SiteProbe {
  std::function<bool(std::string_view url, Millis limit, std::stop_token stop)> reachable;
};
std::shared_ptr<SiteProbe> system_site_probe();
// The managed probe (the system's, managed on first use, unless a test put
// its own in place).
std::shared_ptr<SiteProbe> site_probe(AppHandle& app);

// A paper or project of the site, as a deep link names it.
struct SiteItem {
  app::ItemKind kind = app::ItemKind::Papers;
  std::string id;
};

// Starts the site task towards the item's page (or the site itself): one
// attempt, then the quiet re-probe every 60 s for the rest of the run.
void navigate_to_site_item(AppHandle& app, std::shared_ptr<WindowHandle> window,
                           std::shared_ptr<State> state, std::optional<SiteItem> target);

// One site attempt: probe, then send `window` to `url`, unless a page was
// asked of the window since `since` (when the attempt began). A failed
// probe counts the site unreachable at once.
void startup_probe_task(AppHandle& app, WindowHandle& window, State& state, const url::Url& url,
                        WindowHandle::Mark since, std::stop_token stop);

// Spawned by a failed probe: after 15 s, counts the site unreachable and
// shows the offline library unless a newer attempt, a page load or a load
// failure settled the matter. A page of the program's own asked since the
// attempt began (`since`) stays.
void page_load_watchdog(AppHandle& app, std::shared_ptr<State> state,
                        std::shared_ptr<app::Core> core, uint64_t generation,
                        WindowHandle::Mark since, std::stop_token stop);

// Whether the program counts the site unreachable: the fallback is shown,
// or the last thing it learnt of the site (a check, a load) was a failure.
bool counts_site_unreachable(AppHandle& app, const State& state);

// The minute's quiet check: while the site counts as unreachable, probes it
// and, when it answers, says it is back. The window is not moved.
void quiet_site_recheck(AppHandle& app, State& state, std::stop_token stop);

// Whether a failed load says the site cannot be reached: any of WebKit's
// network errors but the cancelled load, an unresolved host, a connection
// refused, unreachable, timed out, reset or closed, a failed TLS handshake.
// A cancelled I/O, policy, plug-in or download error never does.
bool is_network_failure(const LoadError& error);
// Whether a failed load was given up on, not replaced: cancelled before any
// of the page came, with no newer load asked for since it started. That is
// what a site that takes the connection and never answers ends in.
bool is_unanswered_load(const LoadError& error);

// The main web view's hooks (main thread; they never wait). A failed load
// that says the site cannot be reached is answered with the offline library
// (true: the window shows no error page of the engine's for it): a network
// failure of the site's, or, once the probe has failed, a load of the site
// that was given up on unanswered.
void on_page_load(AppHandle& app, const std::string& url, bool finished);
// The document on screen in the main window (one a load put up, or the one
// still there after a load that failed before putting one up): whether the
// page shown is remote follows it, whatever address a load started with.
void on_shown_document(AppHandle& app, const std::string& url);
bool on_load_failed(AppHandle& app, const std::string& failing_uri, const LoadError& error);
// The main window's web process is gone and the window blank: a moment later
// it loads again the address it showed (route included), or the offline
// library when that is what it was to show, unless the window loaded
// anything meanwhile (a page asked, a reload, the site check's answer, the
// fallback): that is what it shows. A process lost again
// within 10 s is not replaced: the window shows that the page stopped, and
// a reload starts one.
void on_web_process_gone(AppHandle& app);

// The offline library in place of the site, unless a page of the program's
// own was asked of the window since `since`; the fallback is on screen
// (offline_page) only once the window has gone there.
void load_failed_fallback_task(AppHandle& app, State& state, WindowHandle::Mark since);
void show_offline_fallback(AppHandle& app, State& state, WindowHandle::Mark since);

// A new site attempt towards the site in the main window (a task).
void retry_site(AppHandle& app);
// A new attempt while the site counts as unreachable (whichever page is
// shown), otherwise the page again.
void reload_main_window(AppHandle& app);

// The window "main", or "the window is not open".
Result<std::shared_ptr<WindowHandle>, std::string> get_main_window(AppHandle& app);
void focus_main_window(AppHandle& app);
// Sends the main window to one of the program's own pages and brings it
// forward: "The window is not open." / "The screen could not be opened.".
Result<Unit, std::string> show_app_page(AppHandle& app, const AppRoute& route);

// What "loaded {}" names: the whole address of our own pages, only scheme,
// host and path of any other (queries may carry codes or signed links).
std::string loaded_log_address(std::string_view url);

}  // namespace mo::shell
