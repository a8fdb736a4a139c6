// The permission model of page commands: catalogues of permissions
// (manifests), capabilities resolved against them into grants, and the check
// every page call passes before it is dispatched.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "shell/acl/url_pattern.h"

namespace mo::shell {

// The program's own catalogue: "allow-…" and "deny-…" for each command.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

// Members are permission or group references: a plain identifier of the
// same manifest, or "manifest-key:identifier".
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct AclManifest {
  std::optional<PermissionGroup> default_group;  // what "<key>:default" stands for
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> permission_groups;
};

// Who a grant is for: pages served by the program itself, or pages loaded
// from addresses that match one of the patterns.
struct GrantOrigin {
  bool local = true;
  std::vector<UrlPattern> urls;  // remote only
  bool operator==(const GrantOrigin&) const = default;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  bool operator==(const CommandGrant&) const = default;
};

// A capability as the shell hands it over (JSON keys "identifier",
// "description", "local", "windows", "webviews", "remote" {"urls"},
// "permissions").
struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::vector<UrlPattern>> remote;
  std::vector<std::string> permissions;
};

// Why a capability was not added. Nothing of it is.
struct CapabilityError {
  std::string text;
  std::string display() const { return text; }
};

Result<Capability, CapabilityError> parse_capability(std::string_view json_text);

// The origin of the page that makes a call: decided by the engine (which
// page the web view shows), never by the message.
struct PageOrigin {
  bool local = false;
  std::string address;  // the page's address when remote; may be anything, even "null" or empty

  static PageOrigin local_page() { return PageOrigin{true, {}}; }
  static PageOrigin remote(std::string address) { return PageOrigin{false, std::move(address)}; }
};

// "Command {} not allowed by ACL", with the name as the page sent it.
struct AclRefusal {
  std::string command;
  std::string display() const;
};

class CommandAuthority {
 public:
  // The 17 catalogues the program knows (its own and the platform's).
  static std::map<std::string, AclManifest> standard_manifests();

  explicit CommandAuthority(std::map<std::string, AclManifest> manifests);
  CommandAuthority(CommandAuthority&& other) noexcept;
  CommandAuthority& operator=(CommandAuthority&&) = delete;
  CommandAuthority(const CommandAuthority&) = delete;
  CommandAuthority& operator=(const CommandAuthority&) = delete;

  // Resolves the capability against the manifests and adds its grants. A
  // reference to a permission or group that does not exist makes the whole
  // capability invalid: nothing of it is added.
  Result<Unit, CapabilityError> grant_capability(const Capability& capability);
  Result<Unit, CapabilityError> grant_capability(std::string_view json_text);

  // The grants that let this call through, or the refusal. `key` is the
  // command's name, or "plugin:<module>|<command>" for a platform command.
  // A deny grant for a matching origin refuses outright; otherwise an allow
  // grant must match the origin and the window's or the web view's label.
  Result<std::vector<CommandGrant>, AclRefusal> authorize_call(std::string_view key,
                                                               std::string_view window_label,
                                                               std::string_view webview_label,
                                                               const PageOrigin& origin) const;

  // Whether this origin, in this window or web view, may call anything at
  // all: the bridge shows its answers only to such origins.
  bool holds_any_grant(std::string_view window_label, std::string_view webview_label,
                       const PageOrigin& origin) const;

  const std::map<std::string, AclManifest>& manifests() const { return manifests_; }
  // (command key, origin) entries of the allowed and denied maps.
  size_t allowed_entries() const;
  size_t denied_entries() const;

 private:
  using GrantKey = std::pair<std::string, std::string>;  // command key, origin text
  using GrantMap = std::map<GrantKey, std::vector<CommandGrant>>;

  std::map<std::string, AclManifest> manifests_;  // fixed once built; read without the lock
  mutable std::mutex mu_;
  GrantMap allowed_;
  GrantMap denied_;
};

}  // namespace mo::shell
