// The Help menu's "Check for Updates" item. Menu events arrive on the GTK
// thread; the check itself (the network, the download, waiting for the
// dialogs' answers) runs as one of the shell's tasks.
#pragma once

#include <string_view>

namespace mo::shell {
class AppHandle;
}

namespace mo::shell::update {

inline constexpr std::string_view kCheckUpdatesMenuId = "check_updates";

// The listener for every menu event: acts on "check_updates" only, by
// starting the menu's check on a task, and returns at once. Nothing happens
// before the updater is set up.
void on_check_updates_menu(AppHandle& app, std::string_view menu_id);

}  // namespace mo::shell::update
