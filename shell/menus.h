// The application menu (File, Library, View, Help) on the application, shown
// in the main window's menu bar, and the tray icon with its small menu.
// Every item reports its id to on_menu_event.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"
#include "shell/shell.h"

namespace mo::shell {

inline constexpr std::string_view kAboutName = "Morsella";
inline constexpr std::string_view kAboutVersion = "0.1.1";
inline constexpr std::string_view kAboutWebsite = "https://www.morsella.app";
inline constexpr std::string_view kAboutWebsiteLabel = "www.morsella.app";
// The library the tray is drawn with, loaded when the program starts.
inline constexpr std::string_view kTrayLibrary = "libayatana-appindicator3.so.1";

// Builds the application menu with its actions and accelerators, sets it on
// the application and returns the items whose enabled state changes.
Result<std::shared_ptr<ShellMenus>, std::string> build_app_menu(Shell& shell);

// Builds the tray icon and its menu through the indicator library named
// `library` (loaded at run time): an error text when it cannot be loaded or
// the icon cannot be made.
Result<std::shared_ptr<ShellTray>, std::string> build_tray(Shell& shell,
                                                           std::string_view library = kTrayLibrary);

// The tray's status line and the indicator's title as the library holds
// them ("", "" for a tray of another kind).
std::pair<std::string, std::string> tray_texts(ShellTray& tray);

}  // namespace mo::shell
