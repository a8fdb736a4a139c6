// The parts of the desktop frame that the shell's logic changes at run time
// (menu items, the tray's status line) and the smoke-test notes it writes.
// Seams: the GTK menus and tray implement the first two, the test-mock build
// the third; tests record calls.
#pragma once

#include <string>
#include <string_view>

#include "core/app/environment.h"

namespace mo::shell {

// The four menu items whose enabled state changes while the program runs.
enum class MenuItem { SavePaper, SaveProject, SyncNow, CancelGoogle };

class ShellMenus {
 public:
  virtual ~ShellMenus() = default;
  // Errors of the toolkit are dropped.
  virtual void set_enabled(MenuItem item, bool enabled) = 0;
};

class ShellTray {
 public:
  virtual ~ShellTray() = default;
  // The status item's text and the icon's tooltip ("Morsella: {text}").
  virtual void set_status(std::string_view text) = 0;
};

// What the shell notes for the smoke run. Present only in smoke-test mode;
// the production program carries no implementation.
class SmokeHooks {
 public:
  virtual ~SmokeHooks() = default;
  // A page of the site's origin finished loading in the main window.
  virtual void note_page_loaded() = 0;
  // The kind of an address the main window was asked to open.
  virtual void note_navigation(const app::UrlKind& kind) = 0;
  // A check of the run passed (kept once however often it is noted).
  virtual void note_check(std::string_view check_id) = 0;
  // A download finished and was saved under this file name.
  virtual void note_download(std::string file_name) = 0;
};

}  // namespace mo::shell
