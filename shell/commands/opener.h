// Opening a file or folder with the desktop's default application for it:
// the `Opener` seam the commands use, its GIO implementation, and
// open_with_system, the one helper the open-PDF and open-folder commands share.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/app/command_error.h"
#include "core/base/result.h"

namespace mo::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `path` with the default application for it; no application is
  // named by us. The error text is for logs only.
  virtual Result<Unit, std::string> open_path(const std::filesystem::path& path) = 0;
  // Opens a web address in the system browser. Callers check the scheme.
  virtual Result<Unit, std::string> open_uri(const std::string& uri) = 0;
};

// Launches the default application of the path's file: URI through GIO
// (g_app_info_launch_default_for_uri). No shell and no command line is ever
// built from the path.
class GioOpener final : public Opener {
 public:
  Result<Unit, std::string> open_path(const std::filesystem::path& path) override;
  Result<Unit, std::string> open_uri(const std::string& uri) override;
};

inline constexpr std::string_view kCouldNotOpenMessage = "The system could not open that.";

// Success, or "failed" with "The system could not open that." (the opener's
// own error is dropped).
Result<Unit, app::CommandError> open_with_system(Opener& opener, const std::filesystem::path& path);

}  // namespace mo::shell
