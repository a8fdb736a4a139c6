/*
 * Filters menu events by id and hands the update check to a task.
 */
#include "shell/update/menu_check.h"

#include "shell/app/app_handle.h"
#include "shell/update/updater.h"

namespace mo::shell::update {

void on_check_updates_menu(AppHandle& app, std::string_view menu_id) {
  if (menu_id != kCheckUpdatesMenuId) return;
  auto updates = app.try_state<Updates>();
  if (!updates) return;
  // Captured by value, because the task can outlive this call.
  app.spawn("update check from the menu",
            [updates](std::stop_token stop) { check_updates_from_menu(*updates, stop); });
}

}  // namespace mo::shell::update
