#include "shell/app/site_loading.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cstdint>
#include <mutex>

#include "core/api/curl_transport.h"
#include "core/api/probe.h"
#include "core/app/core.h"
#include "core/base/log.h"
#include "shell/app/local_page.h"
#include "shell/app/menu_state.h"
#include "shell/app/state.h"

namespace mo::shell {

namespace {

// The connectivity the rest of the program sees; watchers wake only on a change.
void publish_offline(app::Core& core, bool offline) { core.connectivity.send_if_changed(offline); }

// A page load or a load failure settles the attempt under way: any watchdog
// that guards an older generation, or finds nothing pending, stands down.
void settle_attempt(app::Core& core) {
  std::lock_guard g(core.page_load_mu);
  ++core.page_load.generation;
  core.page_load.attempt_pending = false;
}

}  // namespace

std::shared_ptr<SiteProbe> system_site_probe() {
  std::shared_ptr<api::HttpTransport> transport = api::make_curl_transport();
  return std::make_shared<SiteProbe>(SiteProbe{
      [transport](std::string_view url, Millis limit, std::stop_token stop) {
        return api::probe_reachable(*transport, url, limit, stop);
      }});
}

std::shared_ptr<SiteProbe> site_probe(AppHandle& app) {
  if (auto p = app.try_state<SiteProbe>()) return p;
  app.manage(system_site_probe());
  return app.state<SiteProbe>();
}

std::string loaded_log_address(std::string_view url) {
  return is_local_page(url) ? std::string(url) : redact_url(url);
}

void navigate_to_site_item(AppHandle& app, std::shared_ptr<WindowHandle> window,
                           std::shared_ptr<State> state, std::optional<SiteItem> target) {
  url::Url address = state->environment.site_url;
  if (target)
    address = app::join_site_path(
        state->environment, fmt::format("/{}/{}", app::item_kind_name(target->kind), target->id));
  const WindowHandle::Mark since = window->mark();
  app.spawn("site", [&app, window = std::move(window), state = std::move(state), address,
                     since](std::stop_token stop) {
    startup_probe_task(app, *window, *state, address, since, stop);
    auto core = app.try_state<app::Core>();
    std::shared_ptr<Clock> clock = core ? core->clock : make_system_clock();
    while (clock->sleep_for(kSiteReprobePeriod, stop)) quiet_site_recheck(app, *state, stop);
  });
}

bool counts_site_unreachable(AppHandle& app, const State& state) {
  if (state.offline_page.load()) return true;
  auto core = app.try_state<app::Core>();
  return core && core->connectivity.get();
}

void quiet_site_recheck(AppHandle& app, State& state, std::stop_token stop) {
  // Only while the site counts as unreachable: with the offline library
  // shown in its place, and also with a page of the program's own that was
  // asked while the site failed (the fallback left it there), or nothing
  // would ever say the site is back.
  if (!counts_site_unreachable(app, state)) return;
  if (site_probe(app)->reachable(state.environment.site_url.to_string(), kSiteProbeLimit, stop))
    if (auto core = app.try_state<app::Core>()) app::mark_online(*core);
}

void startup_probe_task(AppHandle& app, WindowHandle& window, State& state, const url::Url& url,
                        WindowHandle::Mark since, std::stop_token stop) {
  auto core = app.try_state<app::Core>();
  if (!core) return;
  bool reachable = site_probe(app)->reachable(state.environment.site_url.to_string(),
                                            kSiteProbeLimit, stop);
  if (stop.stop_requested()) return;
  // The probe takes up to 5 s: a page asked of the window meanwhile (a key,
  // a menu, a deep link) is what the window shows, not the site.
  constexpr auto kJump = WindowHandle::Deferred::Jump;
  if (reachable) {
    app::mark_online(*core);
    state.offline_page.store(false);
    (void)window.navigate_unless_requested_since(url, since, kJump);
    return;
  }
  uint64_t generation;
  {
    std::lock_guard g(core->page_load_mu);
    generation = ++core->page_load.generation;
    core->page_load.attempt_pending = true;
  }
  // The check found the site unreachable: that is what every page of ours
  // says from now on (a page asked while it waited stays on screen), until
  // a page of the site loads or a check finds it back.
  publish_offline(*core, true);
  log_line(kProbeFailedLog);
  (void)window.navigate_unless_requested_since(url, since, kJump);
  // The attempt's own jump is no page asked: only what the user or a deep
  // link asked since the check began holds the fallback back.
  app.spawn("page load watchdog", [&app, state = app.state<State>(), core, generation,
                                   since](std::stop_token s) {
    page_load_watchdog(app, state, core, generation, since, s);
  });
}

void page_load_watchdog(AppHandle& app, std::shared_ptr<State> state,
                        std::shared_ptr<app::Core> core, uint64_t generation,
                        WindowHandle::Mark since, std::stop_token stop) {
  if (!core->clock->sleep_for(kPageLoadWatchdog, stop)) return;
  {
    std::lock_guard g(core->page_load_mu);
    if (core->page_load.generation != generation || !core->page_load.attempt_pending) return;
    core->page_load.attempt_pending = false;
  }
  publish_offline(*core, true);
  show_offline_fallback(app, *state, since);
}

void on_page_load(AppHandle& app, const std::string& url, bool finished) {
  auto state = app.state<State>();
  if (!finished) {
    state->remote_page.store(!is_local_page(url));
    return;
  }
  auto parsed = url::parse(url);
  if (parsed && app::same_origin(*parsed, state->environment.site_url)) {
    if (state->smoke) state->smoke->note_page_loaded();
    state->offline_page.store(false);
    state->current_url.set(*parsed);
    if (auto core = app.try_state<app::Core>()) {
      settle_attempt(*core);
      publish_offline(*core, false);
      core->sync_wake.notify_one();
    }
    refresh_menu_state(app);
  }
  logf("loaded {}", loaded_log_address(url));
}

void on_shown_document(AppHandle& app, const std::string& url) {
  app.state<State>()->remote_page.store(!is_local_page(url));
}

bool is_network_failure(const LoadError& error) {
  switch (error.domain) {
    case LoadErrorDomain::WebKitNetwork:
      return error.code != kLoadCancelledCode;
    case LoadErrorDomain::Resolver:
    case LoadErrorDomain::Tls:
      return true;
    case LoadErrorDomain::Io:
      switch (error.code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_NOT_FOUND:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_CONNECTION_CLOSED:  // reset by the peer (also the broken pipe)
        case G_IO_ERROR_PARTIAL_INPUT:      // closed before the reply
        case G_IO_ERROR_NOT_CONNECTED:
          return true;
        default:  // a cancelled read among them: the load was dropped, not the site
          return false;
      }
    case LoadErrorDomain::Other:
      return false;
  }
  return false;
}

bool is_unanswered_load(const LoadError& error) {
  const bool cancelled =
      (error.domain == LoadErrorDomain::WebKitNetwork && error.code == kLoadCancelledCode) ||
      (error.domain == LoadErrorDomain::Io && error.code == G_IO_ERROR_CANCELLED);
  return cancelled && error.before_commit && !error.newer_load_asked;
}

bool on_load_failed(AppHandle& app, const std::string& failing_uri, const LoadError& error) {
  if (!is_network_failure(error) && !is_unanswered_load(error)) return false;
  auto state = app.state<State>();
  auto parsed = url::parse(failing_uri);
  if (!parsed || !app::same_origin(*parsed, state->environment.site_url)) return false;
  if (!is_network_failure(error)) {
    // The engine gave up on a site that took the connection and never
    // answered. That is the site not answering only once the probe failed
    // too: after a good one, the page is left to the engine.
    auto core = app.try_state<app::Core>();
    if (!core) return false;
    std::lock_guard g(core->page_load_mu);
    if (!core->page_load.attempt_pending) return false;
  }
  // A page asked after this failure is not what failed: the fallback yields to it.
  auto window = app.window(kMainWindowLabel);
  const WindowHandle::Mark since = window ? window->mark() : WindowHandle::Mark{};
  app.spawn("site fallback", [&app, state, since](std::stop_token) {
    load_failed_fallback_task(app, *state, since);
  });
  return true;
}

void on_web_process_gone(AppHandle& app) {
  auto state = app.state<State>();
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // The core's clock, as every other wait of the site's loading.
  auto core = app.try_state<app::Core>();
  std::shared_ptr<Clock> clock = core ? core->clock : make_system_clock();
  const auto now = static_cast<int64_t>(clock->now_ms());
  const int64_t last = state->web_process_gone_ms.exchange(now);
  if (last != INT64_MIN && now - last < kWebProcessGoneAgainWithin.count()) {
    log_line(kWebProcessGoneAgainLog);
    window->show_page_stopped();
    return;
  }
  log_line(kWebProcessGoneLog);
  // What the window showed, its route included, or the page it was on its
  // way to.
  const std::string shown = window->current_address();
  auto parsed = url::parse(shown);
  url::Url target = state->environment.site_url;
  // With the fallback decided, the site's address is not what to show, even
  // when its failed load was the last the window started.
  if (state->offline_page.load() && (!parsed || !is_local_page(shown)))
    target = app_page_url(AppRoute::library());
  else if (parsed)
    target = *parsed;
  // A moment later, from the main loop: not from inside the engine's report
  // of the loss, and not at all when the window was sent anywhere by then
  // (a key or menu, a deep link, a reload, the site check's answer, the
  // fallback): that is what the window shows. Nothing may have started
  // loading yet: after a loss a load starts only once the engine has a new
  // web process.
  const WindowHandle::Mark since = window->mark();
  app.spawn("page reload", [window, clock, target, since](std::stop_token stop) {
    if (!clock->sleep_for(kWebProcessReloadDelay, stop)) return;
    (void)window->navigate_unless_requested_since(target, since,
                                                  WindowHandle::Deferred::Return);
  });
}

void load_failed_fallback_task(AppHandle& app, State& state, WindowHandle::Mark since) {
  if (auto core = app.try_state<app::Core>()) {
    settle_attempt(*core);
    publish_offline(*core, true);
  }
  show_offline_fallback(app, state, since);
}

void show_offline_fallback(AppHandle& app, State& state, WindowHandle::Mark since) {
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    state.offline_page.store(true);
    log_line(kSiteUnreachableLog);
    return;
  }
  // Only once the window has gone there: a page of the program's own asked
  // meanwhile stays, and is no fallback.
  (void)window->navigate_unless_requested_since(
      app_page_url(AppRoute::library()), since, WindowHandle::Deferred::Fallback,
      [state = app.state<State>()] {
        state->offline_page.store(true);
        log_line(kSiteUnreachableLog);
      });
}

void retry_site(AppHandle& app) {
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // Pages asked from here on win over the retry's answer.
  const WindowHandle::Mark since = window->mark();
  app.spawn("site retry", [&app, window, since](std::stop_token stop) {
    auto state = app.state<State>();
    startup_probe_task(app, *window, *state, state->environment.site_url, since, stop);
  });
}

void reload_main_window(AppHandle& app) {
  auto state = app.state<State>();
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  // While the site counts as unreachable, whatever page shows (the
  // fallback, or one of ours asked since), a reload asks whether it is back.
  if (counts_site_unreachable(app, *state))
    retry_site(app);
  else
    (void)window->reload();
}

Result<std::shared_ptr<WindowHandle>, std::string> get_main_window(AppHandle& app) {
  if (auto window = app.window(kMainWindowLabel)) return window;
  return fail(std::string(kWindowNotOpenText));
}

void focus_main_window(AppHandle& app) {
  if (auto window = app.window(kMainWindowLabel)) window->focus();
}

Result<Unit, std::string> show_app_page(AppHandle& app, const AppRoute& route) {
  auto window = app.window(kMainWindowLabel);
  if (!window) return fail(std::string(kWindowNotOpenMessage));
  app.state<State>()->offline_page.store(false);
  if (!window->navigate(app_page_url(route))) return fail(std::string(kScreenNotOpenedMessage));
  focus_main_window(app);
  return Unit{};
}

}  // namespace mo::shell
