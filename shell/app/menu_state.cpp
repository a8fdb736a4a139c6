#include "shell/app/menu_state.h"

#include "core/app/core.h"
#include "core/app/environment.h"
#include "core/store/sync_links.h"
#include "shell/app/state.h"

namespace mo::shell {

MenuState menu_state_for(const std::optional<url::Url>& current_url, const url::Url& site_url,
                         bool has_links) {
  MenuState m;
  m.sync_now = has_links;
  if (current_url) {
    if (auto page = app::site_page_target(*current_url, site_url)) {
      m.save_paper = page->kind == app::ItemKind::Papers;
      m.save_project = page->kind == app::ItemKind::Projects;
    }
  }
  return m;
}

namespace {

// One waiting refresh at most: the one that starts reads the latest state.
struct MenuRefresh {
  std::atomic<bool> queued{false};
};

}  // namespace

void refresh_menu_state(AppHandle& app) {
  auto slot = app.try_state<MenuRefresh>();
  if (!slot) {
    app.manage(std::make_shared<MenuRefresh>());
    slot = app.try_state<MenuRefresh>();
  }
  if (slot->queued.exchange(true)) return;
  app.spawn("menu state", [&app, slot](std::stop_token) {
    slot->queued.store(false);
    auto state = app.try_state<State>();
    auto core = app.try_state<app::Core>();
    if (!state || !core) return;
    auto links = store::list_sync_link_rows(*core->store);
    bool has_links = links && !links->empty();
    auto current = state->current_url.get();
    MenuState m = menu_state_for(current, state->environment.site_url, has_links);
    state->menus.with([&](std::shared_ptr<ShellMenus>& menus) {
      if (!menus) return;
      menus->set_enabled(MenuItem::SavePaper, m.save_paper);
      menus->set_enabled(MenuItem::SaveProject, m.save_project);
      menus->set_enabled(MenuItem::SyncNow, m.sync_now);
    });
  });
}

}  // namespace mo::shell
