// What the application menu and the tray menu do: every item reports its id
// to on_menu_event, which runs the item's action on the main thread and
// starts a task for anything that talks to the core.
#pragma once

#include <functional>
#include <string_view>

#include "shell/app/app_handle.h"

namespace mo::shell {

inline constexpr double kZoomMin = 0.5;
inline constexpr double kZoomMax = 3.0;
inline constexpr double kZoomStep = 0.1;

// The zoom after zoom_in, zoom_out or zoom_reset from `current`: clamped to
// [0.5, 3] and rounded to one decimal (halves away from zero), so repeated
// steps do not drift. Any other id leaves it as it is.
double next_zoom(double current, std::string_view id);

// Ends the application with an exit status (the tray's Quit). Managed by
// type; the program puts the event loop's in place.
struct AppExit {
  std::function<void(int status)> exit;
};

// Runs the action of a menu or tray item; ids it does not know (the tray's
// status line, check_updates, the standard items) are ignored.
void on_menu_event(AppHandle& app, std::string_view id);

}  // namespace mo::shell
