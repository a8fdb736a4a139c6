// The enabled state of the menu items that follow the page shown: "Save
// paper" on a paper of the site, "Save project" on a project, "Sync now"
// while any folder is linked.
#pragma once

#include <optional>

#include "core/base/url.h"
#include "shell/app/app_handle.h"

namespace mo::shell {

struct MenuState {
  bool save_paper = false;
  bool save_project = false;
  bool sync_now = false;
  bool operator==(const MenuState&) const = default;
};

MenuState menu_state_for(const std::optional<url::Url>& current_url, const url::Url& site_url,
                         bool has_links);

// Starts the menu-state task: it lists the links, reads the current page
// and sets the three items when the menus exist. A request made while one
// is waiting to start is folded into it.
void refresh_menu_state(AppHandle& app);

}  // namespace mo::shell
