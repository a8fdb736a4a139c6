// The main window's size, position and maximised state, kept in a small file
// between runs and put back when the window is built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"

typedef struct _GtkWindow GtkWindow;

namespace mo::shell::platform {

struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// {"width":…,"height":…,"x":…|null,"y":…|null,"maximized":…}
std::string serialize_window_geometry(const WindowGeometry& g);
// Strict: every key once, integers where integers belong, sizes above 0.
Result<WindowGeometry, std::string> parse_window_geometry(std::string_view text);

// Reads the file; nothing when it is missing or unreadable (a damaged file
// is simply replaced on the next save).
std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file);
// Writes through a temporary file in the same folder and a rename.
Result<Unit, std::string> save_window_geometry(const std::filesystem::path& file,
                                               const WindowGeometry& g);

// Puts the saved geometry back on `window` (before it is shown; sizes below
// the minimum are raised to it) and saves it again whenever it changes and
// when the window closes. Main thread.
void keep_window_geometry(GtkWindow* window, std::filesystem::path file, int min_width,
                          int min_height);

}  // namespace mo::shell::platform
