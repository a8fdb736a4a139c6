#include "shell/commands/opener.h"

#include <gio/gio.h>

#include "core/base/log.h"

namespace mo::shell {

Result<Unit, std::string> GioOpener::open_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  // From the path's own bytes, so a name that is not valid UTF-8 still
  // names the right file (the URI percent-encodes it).
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a path";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  auto launched = open_uri(uri);
  g_free(uri);
  return launched;
}

Result<Unit, std::string> GioOpener::open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application";
    g_clear_error(&error);
    return fail(std::move(text));
  }
  return Unit{};
}

Result<Unit, app::CommandError> open_with_system(Opener& opener, const std::filesystem::path& path) {
  auto r = opener.open_path(path);
  if (!r) {
    logf("could not open a file with the system: {}", r.error());
    return fail(app::command_error(app::code::kFailed, kCouldNotOpenMessage));
  }
  return Unit{};
}

}  // namespace mo::shell
