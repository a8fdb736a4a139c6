/*
 * Turns an address into a decision and carries it out. The policy hook, new-window requests and
 * deep-link events each classify the address and end in handle_navigation, which drives the main
 * window, the system browser or the Google sign-in. Sign-in and focus refresh run as spawned tasks
 * on a context from sign_in_context, whose SessionHooks lead back to functions here and to the
 * window reload. OpenCheckout and window focus share State's checkout_opened flag: the first sets
 * it, the next focus takes it.
 */
#include "shell/app/navigation.h"

#include <fmt/format.h>

#include "core/app/core.h"
#include "core/app/sync_runs.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/session/focus_refresh.h"
#include "core/session/google_sign_in.h"
#include "shell/app/state.h"

namespace mo::shell {

namespace {

constexpr std::string_view kDeepLinkScheme = "morsella";
constexpr std::string_view kNotAWebAddress = "only web addresses are opened in the browser";

// Hands an http or https address to the system browser (in smoke-test mode
// only logs that it would).
Result<Unit, std::string> open_in_browser(AppHandle& app, const std::shared_ptr<SmokeHooks>& smoke,
                                          const url::Url& url) {
  // The scheme is checked before smoke mode, so a refused address fails there as well.
  if (url.scheme != "http" && url.scheme != "https") return fail(std::string(kNotAWebAddress));
  if (smoke) {
    logf("(smoke) would open in the system browser: {}", url.redacted());
    return Unit{};
  }
  if (!app.opener()) return fail(std::string("no system browser"));
  return app.opener()->open_uri(url.to_string());
}

void note_kind(const State& state, const app::UrlKind& kind) {
  if (state.smoke) state.smoke->note_navigation(kind);
}

// The shell's side of the sign-in: the browser, the error dialog, the
// Cancel item and the reload, each without waiting.
class SessionHooks final : public session::ShellHooks {
 public:
  // Keeps a reference, so the application handle must outlive these hooks.
  explicit SessionHooks(AppHandle& app) : app_(app) {}

  Result<Unit, std::string> open_externally(const std::string& address) override {
    auto parsed = url::parse(address);
    if (!parsed) return fail(std::string(kNotAWebAddress));
    return open_in_browser(app_, app_.state<State>()->smoke, *parsed);
  }
  void show_error_dialog(std::string_view title, std::string_view text) override {
    auto dialog = app_.try_state<ErrorDialog>();
    if (dialog && dialog->show)
      dialog->show(std::string(title), std::string(text));
    else
      logf("{}: {}", title, text);
  }
  // shell:: reaches the free function below; the plain name would find this member.
  void set_cancel_google_enabled(bool enabled) override {
    shell::set_cancel_google_enabled(app_, enabled);
  }
  void reload_main_window() override { shell::reload_main_window(app_); }

 private:
  AppHandle& app_;
};

}  // namespace

PolicyAnswer on_decide_policy(AppHandle& app, std::optional<std::string_view> uri,
                              bool user_started) {
  if (!uri) return PolicyAnswer::Default;
  auto state = app.state<State>();
  app::UrlKind kind = app::classify_url(*uri, state->environment);
  note_kind(*state, kind);
  app::NavigationDecision decision = app::navigation_decision(kind, user_started);
  // The action runs before the answer goes back, so an address the web view is told to drop may
  // already be open elsewhere.
  handle_navigation(app, decision);
  return decision.allow ? PolicyAnswer::Use : PolicyAnswer::Ignore;
}

void on_new_window(AppHandle& app, std::string_view uri) {
  auto state = app.state<State>();
  app::UrlKind kind = app::classify_url(uri, state->environment);
  note_kind(*state, kind);
  app::NavigationDecision decision;
  if (kind.kind == app::UrlKind::Kind::AppPage || kind.kind == app::UrlKind::Kind::Download) {
    // The page shows in (or the download starts from) the main window. An
    // app page carries no address of its own: it is the one asked for.
    auto address = kind.kind == app::UrlKind::Kind::Download ? std::optional(kind.url)
                                                             : url::parse(uri);
    if (!address) return;
    decision.action.kind = app::NavigationAction::Kind::Navigate;
    decision.action.url = *address;
  } else {
    decision = app::navigation_decision(kind, true);
  }
  handle_navigation(app, decision);
}

void handle_navigation(AppHandle& app, const app::NavigationDecision& decision) {
  auto state = app.state<State>();
  const app::NavigationAction& action = decision.action;
  using K = app::NavigationAction::Kind;
  switch (action.kind) {
    case K::None:
      return;
    case K::Navigate:
      if (auto window = app.window(kMainWindowLabel)) (void)window->navigate(action.url);
      return;
    case K::OpenExternal:
      open_externally(app, state->smoke, action.url);
      return;
    case K::OpenCheckout:
      // Set before the browser opens, so a focus event that follows at once already finds it; it
      // stays set even if opening fails.
      state->checkout_opened.store(true);
      open_externally(app, state->smoke, action.url);
      return;
    case K::StartGoogleSignIn: {
      auto core = app.try_state<app::Core>();
      if (!core) return;
      // The context is built here, before the task starts, and keeps the core alive while the task
      // holds it.
      app.spawn("google sign-in", [ctx = sign_in_context(app, core)](std::stop_token stop) {
        (void)session::google_sign_in_task(ctx, stop);
      });
      return;
    }
    case K::OpenDeepLink:
      if (auto window = app.window(kMainWindowLabel)) {
        std::string path = fmt::format("/{}/{}", app::item_kind_name(action.item), action.id);
        (void)window->navigate(app::join_site_path(state->environment, path));
      }
      focus_main_window(app);
      return;
    case K::CancelExternal:
      log_line(app::kCancelledNavigationLog);
      return;
  }
}

void open_externally(AppHandle& app, const std::shared_ptr<SmokeHooks>& smoke,
                     const url::Url& url) {
  if (auto opened = open_in_browser(app, smoke, url); !opened)
    logf("could not open {}: {}", url.redacted(), opened.error());
}

void set_cancel_google_enabled(AppHandle& app, bool enabled) {
  auto state = app.state<State>();
  state->menus.with([&](std::shared_ptr<ShellMenus>& menus) {
    if (menus) menus->set_enabled(MenuItem::CancelGoogle, enabled);
  });
}

void on_deep_link_event(AppHandle& app, std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed || !parsed->is_array()) return;
  // All elements are checked before the first link opens, so a bad last element leaves the window
  // untouched.
  std::vector<std::string> links;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return;
    std::string text = element.get<std::string>();
    if (!url::parse(text)) return;
    links.push_back(std::move(text));
  }
  for (const std::string& link : links) {
    auto state = app.state<State>();
    app::UrlKind kind = app::classify_url(link, state->environment);
    // Valid addresses of another kind are skipped without stopping the rest. With two deep links
    // both navigate the same window, the later one last.
    if (kind.kind != app::UrlKind::Kind::DeepLink) continue;
    app::NavigationDecision decision;
    decision.action.kind = app::NavigationAction::Kind::OpenDeepLink;
    decision.action.item = kind.item;
    decision.action.id = kind.id;
    handle_navigation(app, decision);
  }
}

std::string deep_link_payload(const std::vector<std::string>& args) {
  json::OrderedJson links = json::OrderedJson::array();
  for (const std::string& arg : args) {
    // Only the text before the first colon counts, in any letter case: "Morsella:a:b" has its
    // colon at 8 and is kept whole, while "--flag" has none and is skipped.
    auto colon = arg.find(':');
    if (colon == std::string::npos) continue;
    if (!text::iequals_ascii(std::string_view(arg).substr(0, colon), kDeepLinkScheme)) continue;
    links.push_back(arg);
  }
  return json::to_compact(links);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& args) {
  // A kept argument that does not parse as an address voids the others too, but the window still
  // comes forward.
  on_deep_link_event(app, deep_link_payload(args));
  focus_main_window(app);
}

std::optional<SiteItem> first_deep_link(const app::Environment& env,
                                        const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Arguments are tested one by one: here, unlike in the event, one that is no deep link is
    // passed over and cannot spoil a later one.
    app::UrlKind kind = app::classify_url(arg, env);
    if (kind.kind == app::UrlKind::Kind::DeepLink) return SiteItem{kind.item, kind.id};
  }
  return std::nullopt;
}

void on_window_focused(AppHandle& app) {
  auto state = app.try_state<State>();
  auto core = app.try_state<app::Core>();
  if (!state || !core) return;
  // Taken only after the checks above, so a focus before the core exists leaves the flag for a
  // later one. The exchange reads and clears at once, so one checkout is reported to one refresh.
  bool after_checkout = state->checkout_opened.exchange(false);
  app.spawn("focus refresh", [ctx = sign_in_context(app, core), after_checkout](
                                   std::stop_token stop) {
    session::refresh_session_task(ctx, after_checkout, stop);
  });
}

session::SignInContext sign_in_context(AppHandle& app, const std::shared_ptr<app::Core>& core) {
  // The first use registers the hooks; later calls find them through try_state.
  auto hooks = app.try_state<session::ShellHooks>();
  if (!hooks) {
    app.manage<session::ShellHooks>(std::make_shared<SessionHooks>(app));
    hooks = app.state<session::ShellHooks>();
  }
  session::SignInContext ctx;
  ctx.session = core->session;
  // These pointers address members of the core but share ownership of the whole core, so a task
  // holding the context keeps the mutex and counters valid.
  ctx.sign_in_generation = {std::shared_ptr<std::mutex>(core, &core->sign_in_generation_mu),
                            std::shared_ptr<Watch<uint64_t>>(core, &core->sign_in_generation)};
  ctx.active_sign_ins = std::shared_ptr<std::atomic<uint32_t>>(core, &core->active_sign_ins);
  ctx.sync_wake = std::shared_ptr<Notify>(core, &core->sync_wake);
  ctx.shell = std::move(hooks);
  // A weak reference, so a copy of the callback kept beyond the context does not hold the core;
  // once that is gone, it does nothing.
  std::weak_ptr<app::Core> weak = core;
  ctx.spawn_sync_for_all_links = [weak] {
    if (auto c = weak.lock()) app::spawn_sync_for_all_links(*c);
  };
  ctx.smoke = static_cast<bool>(app.state<State>()->smoke);
  return ctx;
}

}  // namespace mo::shell
