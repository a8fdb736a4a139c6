#include "shell/app/menu_events.h"

#include <cmath>

#include "core/app/core.h"
#include "core/session/google_sign_in.h"
#include "shell/app/core_task.h"
#include "shell/app/navigation.h"
#include "shell/app/site_loading.h"
#include "shell/app/state.h"

namespace mo::shell {

double next_zoom(double current, std::string_view id) {
  double z = current;
  if (id == "zoom_in")
    z += kZoomStep;
  else if (id == "zoom_out")
    z -= kZoomStep;
  else if (id == "zoom_reset")
    z = 1.0;
  else
    return current;
  z = std::min(std::max(z, kZoomMin), kZoomMax);
  return std::round(z * 10.0) / 10.0;
}

void on_menu_event(AppHandle& app, std::string_view id) {
  auto state = app.state<State>();
  if (id == "reload") {
    reload_main_window(app);
  } else if (id == "library") {
    (void)show_app_page(app, AppRoute::library());
  } else if (id == "sync_folders") {
    (void)show_app_page(app, AppRoute::sync());
  } else if (id == "save_paper" || id == "save_project") {
    // The page decides which: both items save what the page shows.
    auto current = state->current_url.get();
    std::optional<app::SitePage> page;
    if (current) page = app::site_page_target(*current, state->environment.site_url);
    auto core = app.try_state<app::Core>();
    if (page && core) spawn_menu_save(app, core, *page);
  } else if (id == "sync_now" || id == "tray_sync_now") {
    if (auto core = app.try_state<app::Core>()) spawn_sync_now(app, core);
  } else if (id == "cancel_google") {
    if (auto core = app.try_state<app::Core>())
      session::advance_sign_in_generation(core->sign_in_generation_mu, core->sign_in_generation);
  } else if (id == "release_notes") {
    app::NavigationDecision decision;
    decision.action.kind = app::NavigationAction::Kind::Navigate;
    decision.action.url = app::join_site_path(state->environment, "/releases");
    handle_navigation(app, decision);
  } else if (id == "zoom_in" || id == "zoom_out" || id == "zoom_reset") {
    state->zoom.with([&](double& zoom) {
      zoom = next_zoom(zoom, id);
      if (auto window = app.window(kMainWindowLabel)) window->set_zoom(zoom);
    });
  } else if (id == "tray_open") {
    focus_main_window(app);
  } else if (id == "tray_quit") {
    if (auto quit = app.try_state<AppExit>(); quit && quit->exit) quit->exit(0);
  }
}

}  // namespace mo::shell
