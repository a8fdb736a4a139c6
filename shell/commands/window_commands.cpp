#include "shell/commands/window_commands.h"

#include <array>
#include <utility>

#include "core/app/core.h"
#include "core/session/session_store.h"
#include "shell/app/app_route.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"

namespace mo::shell {

namespace {

// The site's pages a local page may send the window to, by exact name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSitePages{{
    {"home", "/"},
    {"papers", "/papers"},
    {"pricing", "/pricing"},
    {"projects", "/projects"},
}};

CommandResult show_page(AppHandle& app, const AppRoute& route) {
  if (auto shown = show_app_page(app, route); !shown) return fail(app::failed_error(shown.error()));
  return json::OrderedJson(nullptr);
}

CommandResult open_site(const CommandInput& in) {
  const std::string& page = in.args.text("page");
  const auto* known = std::find_if(kSitePages.begin(), kSitePages.end(), [&](const auto& p) { return p.first == page; });
  if (known == kSitePages.end()) return fail(app::command_error(app::code::kInvalidArgument, kNotASitePageMessage));

  AppHandle& app = *in.app;
  auto state = app.try_state<State>();
  auto window = app.window(kMainWindowLabel);
  auto core = app.try_state<app::Core>();
  if (!state || !window || !core) return fail(app::failed_error(kWindowNotOpenMessage));

  // Nothing changes unless the site answers. The check takes up to 5 s: a
  // page asked of the window meanwhile (a key, a menu, a deep link) is the
  // user's later word and stays.
  const WindowHandle::Mark since = window->mark();
  const url::Url& site = state->environment.site_url;
  if (!site_probe(app)->reachable(site.to_string(), kSiteProbeLimit, in.stop))
    return fail(app::command_error(app::code::kOffline, kSiteUnreachableMessage));
  app::mark_online(*core);
  state->offline_page.store(false);
  if (!window->navigate_unless_requested_since(app::join_site_path(state->environment, known->second),
                                               since, WindowHandle::Deferred::Asked))
    return fail(app::failed_error(kPageNotOpenedMessage));
  return json::OrderedJson(nullptr);
}

}  // namespace

void register_window_commands(CommandDispatcher& d) {
  d.register_body("open_site", open_site);

  d.register_body("open_offline_library", [](const CommandInput& in) -> CommandResult {
    MO_TRY_ASSIGN(CommandReply reply, show_page(*in.app, AppRoute::library()));
    if (auto state = in.app->try_state<State>(); state && state->smoke)
      state->smoke->note_check(kOfflineLibraryOpenedCheck);
    return reply;
  });

  d.register_body("open_sync_settings", [](const CommandInput& in) {
    const auto project = in.args.optional_id("projectId");
    return show_page(*in.app, project ? AppRoute::sync_link(*project) : AppRoute::sync());
  });

  d.register_body("session_state", [](const CommandInput& in) -> CommandResult {
    auto loaded = run_blocking(in, [session = in.core->session] { return session::load_session_state(*session); });
    if (!loaded) return fail(app::failed_error(kSessionUnreadableMessage));
    return loaded->to_json();
  });

  // The attempt runs on; its outcome reaches the pages as events.
  d.register_body("connectivity_retry", [](const CommandInput& in) -> CommandResult {
    retry_site(*in.app);
    return json::OrderedJson(nullptr);
  });
}

}  // namespace mo::shell
