// What the sign-in and the focus refresh need of the desktop shell: the
// system browser, an error dialog, the "Cancel Google sign-in" menu item and
// a reload of the main window. The shell implements it; tests record calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace mo::session {

// Every operation may be called from any task thread and must not wait for
// the user: the shell posts the work to its main loop and returns.
class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Opens `url` in the system browser; an error text when that failed.
  virtual Result<Unit, std::string> open_externally(const std::string& url) = 0;
  // A non-blocking message dialog of the error kind.
  virtual void show_error_dialog(std::string_view title, std::string_view text) = 0;
  // Enables or disables the menu item "cancel_google".
  virtual void set_cancel_google_enabled(bool enabled) = 0;
  // A new attempt to reach the site when the offline page is showing,
  // otherwise the main web view's current address loaded again.
  virtual void reload_main_window() = 0;
};

using ShellHooksPtr = std::shared_ptr<ShellHooks>;

}  // namespace mo::session
