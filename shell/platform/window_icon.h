// The application's window icon on the desktop: the default icon of every
// window (the About dialog's logo among them), and the icon files the tray
// and the desktop entry name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "shell/context/app_context.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace mo::shell::platform {

// A new pixbuf holding a copy of the icon; null when the icon's size and
// data do not agree.
GdkPixbuf* window_icon_pixbuf(const WindowIcon& icon);

// Makes the icon the one GTK gives every window that sets none of its own.
// Main thread; false when the icon is unusable.
bool use_as_default_window_icon(const WindowIcon& icon);

// Writes the icon as a PNG file at `file`, replacing it whole.
Result<Unit, std::string> save_window_icon_png(const WindowIcon& icon,
                                               const std::filesystem::path& file);

// Puts the icon into the user's icon theme folder under `data_home`
// ("icons/hicolor/32x32/apps/<name>.png"), where desktop entries find it by
// `name`.
Result<Unit, std::string> install_theme_icon(const WindowIcon& icon,
                                             const std::filesystem::path& data_home,
                                             std::string_view name);

}  // namespace mo::shell::platform
