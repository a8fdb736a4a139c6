// The web engine's downloads, from any web view: where each one goes is
// asked of the shell when the engine wants a destination, and the shell is
// told when it ends. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mo::shell::platform {

class WebEngine;

struct DownloadHooks {
  // The download's address and the engine's suggested file name ("" when it
  // has none); gives the path to write to. An existing file is never
  // overwritten: the download fails instead.
  std::function<std::filesystem::path(const std::string& url, const std::string& suggested)> on_requested;
  // The download ended: its address, the path it was given (none when it
  // never asked for one) and whether the file was written whole.
  std::function<void(const std::string& url, const std::optional<std::filesystem::path>& path, bool ok)>
      on_finished;
};

// Handles every download of the engine's web views for the engine's life.
void watch_downloads(WebEngine& engine, DownloadHooks hooks);

}  // namespace mo::shell::platform
