// The application context: what the program is towards the desktop and its
// own pages (identity and version, the pages' content security policy,
// plugin settings, the default window icon, the command authority and the
// embedded pages). Everything here is fixed when the program is built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "shell/acl/authority.h"
#include "shell/context/embedded_frontend.h"

namespace mo::shell {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageIdentity {
  std::string name;         // "Morsella"
  SemVer version;           // 0.1.1
  std::string authors;      // empty
  std::string description;  // one line
  std::string program_name; // "mo-desktop"
};

// The policy of the program's own pages. The page server adds each
// response's style nonces and the script hashes (keeping 'self').
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' mo-offline: data:; connect-src 'self' ipc:; "
    "object-src 'none'; base-uri 'self'; form-action 'none'";

struct SecuritySettings {
  std::string csp;                       // kContentSecurityPolicy
  bool freeze_prototype = false;
  bool rewrite_local_csp = true;         // nonces and hashes per response
  bool file_protocol = false;            // pages cannot load local files
};

// One JSON object per plugin, keyed by the plugin's name.
struct PluginSettings {
  json::OrderedJson plugins = json::OrderedJson::object();
  // The schemes the deep-link plugin registers ("morsella").
  std::vector<std::string> deep_link_schemes() const;
  // The updater's public key; empty when updates are off.
  std::string updater_pubkey() const;
};

struct AppSettings {
  std::string product_name;  // "Morsella"
  std::string identifier;    // "com.morsella.desktop": names the per-user data folders
  SecuritySettings security;
  bool global_api_in_pages = false;
  bool gtk_app_id_from_identifier = false;
  std::string frontend_dir;  // where the build takes the pages from, relative to shell/
  std::array<std::string_view, 5> bundle_icons{};  // packaging inputs, not embedded
  PluginSettings plugins;
};

// 32 by 32, 8-bit RGBA, rows from the top.
struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct ShellContext {
  AppSettings settings;
  EmbeddedFrontend frontend;
  WindowIcon default_window_icon;
  PackageIdentity package;
  CommandAuthority authority;
};

PackageIdentity package_identity();
AppSettings app_settings();
PluginSettings plugin_settings();
// The dark slate square with a cream "M" that windows without an icon of
// their own get.
WindowIcon default_window_icon();

// The capability compiled in for the program's own pages: windows "main"
// and "ui", every command and the four event operations.
Capability local_pages_capability();

// Builds the context around the frontend it is handed. Pure: reads nothing
// from disk and cannot fail.
ShellContext build_app_context(EmbeddedFrontend&& frontend);

}  // namespace mo::shell
