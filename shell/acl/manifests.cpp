// The permission catalogues: the program's own (one allow and one deny
// permission per page command) and those of the platform modules and
// plugins the shell uses. Of the platform's, only the event operations are
// ever granted to a page; the others exist so that a capability naming them
// resolves, and grant nothing.
#include <fmt/format.h>

#include <initializer_list>

#include "shell/acl/authority.h"
#include "shell/commands/command_list.h"

namespace mo::shell {

namespace {

void add_pair(AclManifest& m, std::string_view command) {
  std::string stem = kebab_case(command);
  m.permissions.emplace("allow-" + stem,
                        CommandPermission{"allow-" + stem, {std::string(command)}, {}});
  m.permissions.emplace("deny-" + stem,
                        CommandPermission{"deny-" + stem, {}, {std::string(command)}});
}

// A platform catalogue: a pair per command and a default group.
AclManifest platform(std::string_view key, std::initializer_list<std::string_view> commands,
                     std::vector<std::string> defaults = {}) {
  AclManifest m;
  for (std::string_view c : commands) add_pair(m, c);
  m.default_group = PermissionGroup{"default", fmt::format("Default permissions of {}", key),
                                    std::move(defaults)};
  return m;
}

}  // namespace

std::map<std::string, AclManifest> CommandAuthority::standard_manifests() {
  std::map<std::string, AclManifest> out;

  AclManifest app;
  for (const CommandInfo& c : kCommands) add_pair(app, c.name);
  out.emplace(std::string(kAppManifestKey), std::move(app));

  AclManifest core;
  core.default_group = PermissionGroup{
      "default", "Default core permissions",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"}};
  out.emplace("core", std::move(core));

  out.emplace("core:app", platform("core:app", {"version", "name", "default_window_icon"}));
  out.emplace("core:event",
              platform("core:event", {"emit", "emit_to", "listen", "unlisten"},
                       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  out.emplace("core:image", platform("core:image", {"new", "from_bytes", "size"}));
  out.emplace("core:menu", platform("core:menu", {"new", "append", "popup"}));
  out.emplace("core:path", platform("core:path", {"resolve_directory", "join"}));
  out.emplace("core:resources", platform("core:resources", {"close"}));
  out.emplace("core:tray", platform("core:tray", {"new", "set_icon", "set_tooltip"}));
  out.emplace("core:webview",
              platform("core:webview", {"create_webview", "webview_position", "set_webview_zoom"}));
  out.emplace("core:window",
              platform("core:window", {"create", "inner_size", "outer_size", "set_title", "close"}));
  out.emplace("deep-link",
              platform("deep-link", {"get_current", "register", "unregister", "is_registered"}));
  out.emplace("dialog", platform("dialog", {"open", "save", "message", "ask", "confirm"}));
  out.emplace("notification",
              platform("notification", {"notify", "is_permission_granted", "request_permission"}));
  out.emplace("opener", platform("opener", {"open_url", "open_path", "reveal_item_in_dir"}));
  out.emplace("updater",
              platform("updater", {"check", "download", "install", "download_and_install"}));
  out.emplace("window-state",
              platform("window-state", {"save_window_state", "restore_state", "filename"}));
  return out;
}

}  // namespace mo::shell
