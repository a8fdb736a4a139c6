// The main window: label "main", the program's launch page first, 1280 by
// 860 (at least 800 by 600), titled "Morsella", and the hooks on its web view.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/base/result.h"
#include "shell/shell.h"

namespace mo::shell {

inline constexpr std::string_view kLaunchPageUrl = "mo-app://localhost/launch.html";
inline constexpr int kMainWidth = 1280;
inline constexpr int kMainHeight = 860;
inline constexpr int kMainMinWidth = 800;
inline constexpr int kMainMinHeight = 600;
// Added to the web view's user agent as name/version.
inline constexpr std::string_view kWebAppName = "MorsellaDesktop";
inline constexpr std::string_view kWebAppVersion = "0.1.1";

// Builds and shows the main window and registers it with the application.
// `geometry_file`: where its size and position are kept (none in smoke mode).
Result<Unit, std::string> build_main_window(Shell& shell,
                                            std::optional<std::filesystem::path> geometry_file);

}  // namespace mo::shell
