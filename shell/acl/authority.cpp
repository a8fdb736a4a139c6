/*
 * Turns capabilities written as JSON into grants per command and answers whether a page may make a
 * call. parse_capability checks the text, then grant_capability expands the permission references
 * through Resolver and files a grant for each command and origin in the allowed or denied map.
 * authorize_call reads both maps, denials first, while holds_any_grant reads just the allowed one.
 * Both maps are guarded by mu_; the manifests are read without it. Until a capability has been
 * granted, every call is refused.
 */
#include "shell/acl/authority.h"

#include <fmt/format.h>

#include "core/base/json.h"

namespace mo::shell {

namespace {

CapabilityError cap_error(std::string text) { return CapabilityError{std::move(text)}; }

// One element that is not a text refuses the whole list; an empty list is accepted and returned
// empty.
Result<std::vector<std::string>, CapabilityError> string_list(const json::OrderedJson& v,
                                                              std::string_view key) {
  if (!v.is_array()) return fail(cap_error(fmt::format("\"{}\" must be a list of texts", key)));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail(cap_error(fmt::format("\"{}\" must be a list of texts", key)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The text by which grants of one origin collect under one map key.
std::string origin_text(const GrantOrigin& o) {
  // The text serves only as a map key; matching uses the patterns themselves. Their order counts:
  // A then B gives "remote A B", a different key from "remote B A".
  if (o.local) return "local";
  std::string out = "remote";
  for (const UrlPattern& p : o.urls) out += " " + p.text;
  return out;
}

bool origin_matches(const GrantOrigin& grant, const PageOrigin& page,
                    const std::optional<url::Url>& page_url) {
  if (grant.local) return page.local;
  // A remote page whose address did not parse matches no grant, so neither a deny nor an allow can
  // apply and the call ends refused.
  if (page.local || !page_url) return false;
  for (const UrlPattern& p : grant.urls)
    if (p.matches(*page_url)) return true;
  return false;
}

// An empty list matches no label, so a grant with neither windows nor web views lets no call
// through.
bool any_glob(const std::vector<std::string>& globs, std::string_view label) {
  for (const std::string& g : globs)
    if (glob_match(g, label)) return true;
  return false;
}

// "__app-acl__" commands are called by their own name; a platform module's
// as "plugin:<name>|<command>", where "core:event" is the module "event".
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view module = manifest_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("plugin:{}|{}", module, command);
}

// manifest_key is the catalogue the permission was found in, which command_key needs to build the
// command's name. The pointer leads into the manifests and is valid only while they stay in place.
struct Resolved {
  std::string manifest_key;
  const CommandPermission* permission;
};

class Resolver {
 public:
  explicit Resolver(const std::map<std::string, AclManifest>& manifests) : manifests_(manifests) {}

  // Appends the permissions a reference stands for, groups expanded in order.
  Result<Unit, CapabilityError> resolve(std::string_view reference, std::string_view context_key,
                                        std::vector<Resolved>& out, int depth = 0) {
    // Depth 0 is the capability's own reference and 16 the deepest level accepted. The limit also
    // ends groups that refer to each other in a circle, which would otherwise recurse without end.
    if (depth > 16)
      return fail(cap_error(fmt::format("permission groups nest too deeply at \"{}\"", reference)));
    std::string key(context_key);
    std::string id(reference);
    // Manifest keys may hold a colon themselves, so the last one splits: "core:event:default"
    // gives key "core:event" and id "default". Without a colon the reference stays in the
    // context's manifest.
    if (auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      key = std::string(reference.substr(0, colon));
      id = std::string(reference.substr(colon + 1));
    }
    auto m = manifests_.find(key);
    if (m == manifests_.end() || id.empty())
      return fail(cap_error(fmt::format("unknown permission \"{}\"", reference)));
    const AclManifest& manifest = m->second;
    const PermissionGroup* group = nullptr;
    // "default" is settled before the permissions are searched, so it can only mean the manifest's
    // default group.
    if (id == "default") {
      if (!manifest.default_group)
        return fail(cap_error(fmt::format("unknown permission \"{}\"", reference)));
      group = &*manifest.default_group;
    } else if (auto p = manifest.permissions.find(id); p != manifest.permissions.end()) {
      out.push_back(Resolved{key, &p->second});
      return Unit{};
    } else if (auto g = manifest.permission_groups.find(id); g != manifest.permission_groups.end()) {
      group = &g->second;
    } else {
      return fail(cap_error(fmt::format("unknown permission \"{}\"", reference)));
    }
    // Members resolve in the group's own manifest, not the caller's: "allow-listen" inside
    // "core:event:default" is looked up in "core:event". A failure can leave earlier entries in
    // out, so the caller must discard it. Permissions reached twice are appended twice.
    for (const std::string& member : group->permissions) MO_TRY(resolve(member, key, out, depth + 1));
    return Unit{};
  }

 private:
  const std::map<std::string, AclManifest>& manifests_;
};

}  // namespace

Result<Capability, CapabilityError> parse_capability(std::string_view json_text) {
  auto parsed = json::parse_strict(json_text);
  if (!parsed) return fail(cap_error("capability is not JSON: " + parsed.error().display()));
  const json::OrderedJson& j = *parsed;
  if (!j.is_object()) return fail(cap_error("a capability must be a JSON object"));
  Capability cap;
  // A flag tells a missing "permissions" key from an empty list: the first is refused, the second
  // accepted. An empty identifier is refused like a missing one.
  bool has_identifier = false, has_permissions = false;
  for (const auto& [key, v] : j.items()) {
    if (key == "identifier" || key == "description") {
      if (!v.is_string()) return fail(cap_error(fmt::format("\"{}\" must be a text", key)));
      (key == "identifier" ? cap.identifier : cap.description) = v.get<std::string>();
      has_identifier |= key == "identifier";
    } else if (key == "local") {
      if (!v.is_boolean()) return fail(cap_error("\"local\" must be true or false"));
      // Without this key the capability keeps the default of true, so one meant for remote pages
      // alone must say false.
      cap.local = v.get<bool>();
    } else if (key == "windows" || key == "webviews" || key == "permissions") {
      MO_TRY_ASSIGN(auto list, string_list(v, key));
      if (key == "windows") {
        cap.windows = std::move(list);
      } else if (key == "webviews") {
        cap.webviews = std::move(list);
      } else {
        cap.permissions = std::move(list);
        has_permissions = true;
      }
    } else if (key == "remote") {
      if (!v.is_object() || !v.contains("urls") || v.size() != 1)
        return fail(cap_error("\"remote\" must be an object holding \"urls\""));
      MO_TRY_ASSIGN(auto urls, string_list(v.at("urls"), "urls"));
      // An empty "urls" list still sets remote. It then counts as an origin when granted, but
      // matches no page.
      std::vector<UrlPattern> patterns;
      for (const std::string& u : urls) {
        auto p = UrlPattern::parse(u);
        if (!p) return fail(cap_error(fmt::format("\"{}\" is not an address pattern", u)));
        patterns.push_back(std::move(*p));
      }
      cap.remote = std::move(patterns);
    } else {
      return fail(cap_error(fmt::format("unknown capability key \"{}\"", key)));
    }
  }
  if (!has_identifier || cap.identifier.empty())
    return fail(cap_error("a capability needs an \"identifier\""));
  if (!has_permissions) return fail(cap_error("a capability needs \"permissions\""));
  return cap;
}

std::string AclRefusal::display() const { return fmt::format("Command {} not allowed by ACL", command); }

CommandAuthority::CommandAuthority(std::map<std::string, AclManifest> manifests)
    : manifests_(std::move(manifests)) {}

// A mutex cannot be moved, so the new object has its own mu_ and takes over only the manifests and
// the two maps.
CommandAuthority::CommandAuthority(CommandAuthority&& other) noexcept
    : manifests_(std::move(other.manifests_)) {
  std::lock_guard g(other.mu_);
  allowed_ = std::move(other.allowed_);
  denied_ = std::move(other.denied_);
}

Result<Unit, CapabilityError> CommandAuthority::grant_capability(std::string_view json_text) {
  MO_TRY_ASSIGN(Capability cap, parse_capability(json_text));
  return grant_capability(cap);
}

Result<Unit, CapabilityError> CommandAuthority::grant_capability(const Capability& cap) {
  std::vector<GrantOrigin> origins;
  // A capability that is both local and remote yields two origins, and so separate entries for the
  // same command.
  if (cap.local) origins.push_back(GrantOrigin{true, {}});
  if (cap.remote) origins.push_back(GrantOrigin{false, *cap.remote});
  if (origins.empty())
    return fail(cap_error(fmt::format("capability \"{}\" names no origin", cap.identifier)));

  // Resolve everything first: one bad reference and nothing is added.
  Resolver resolver(manifests_);
  std::vector<Resolved> resolved;
  for (const std::string& ref : cap.permissions)
    MO_TRY(resolver.resolve(ref, kAppManifestKey, resolved));

  // Grants are gathered here first, so the lock is held only for the merge. A permission may fill
  // both maps, since its allowed and denied commands are filed separately.
  GrantMap allow, deny;
  for (const GrantOrigin& origin : origins) {
    CommandGrant grant{origin, cap.windows, cap.webviews};
    std::string otext = origin_text(origin);
    for (const Resolved& r : resolved) {
      for (const std::string& c : r.permission->commands_allowed)
        allow[{command_key(r.manifest_key, c), otext}].push_back(grant);
      for (const std::string& c : r.permission->commands_denied)
        deny[{command_key(r.manifest_key, c), otext}].push_back(grant);
    }
  }
  // One lock spans both merges, so a concurrent check never sees the allowed half of a capability
  // without its denials.
  std::lock_guard g(mu_);
  for (auto& [k, grants] : allow) {
    // Grants are appended without comparing, so granting the same capability twice stores its
    // grants twice, and authorize_call returns both.
    auto& into = allowed_[k];
    into.insert(into.end(), grants.begin(), grants.end());
  }
  for (auto& [k, grants] : deny) {
    auto& into = denied_[k];
    into.insert(into.end(), grants.begin(), grants.end());
  }
  return Unit{};
}

Result<std::vector<CommandGrant>, AclRefusal> CommandAuthority::authorize_call(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const PageOrigin& origin) const {
  std::optional<url::Url> page_url;
  if (!origin.local) page_url = url::parse(origin.address);
  auto refused = [&] { return fail(AclRefusal{std::string(key)}); };

  std::lock_guard g(mu_);
  // The empty origin text sorts before "local" and "remote", so lower_bound lands on the command's
  // first entry and the loop stops at the next command. The pointers lead into the map and hold
  // only under the lock.
  auto in_range = [&](const GrantMap& map) {
    // Every entry of this command key, whatever its origin.
    auto first = map.lower_bound(GrantKey{std::string(key), std::string()});
    std::vector<const CommandGrant*> out;
    for (auto it = first; it != map.end() && it->first.first == key; ++it)
      for (const CommandGrant& grant : it->second) out.push_back(&grant);
    return out;
  };
  // Window and web view labels are not looked at for a denial: it covers the whole origin, even if
  // its capability named one window.
  for (const CommandGrant* d : in_range(denied_))
    if (origin_matches(d->origin, origin, page_url)) return refused();
  // Copies, because the caller uses them after the lock is released.
  std::vector<CommandGrant> granted;
  for (const CommandGrant* a : in_range(allowed_)) {
    if (!origin_matches(a->origin, origin, page_url)) continue;
    if (any_glob(a->windows, window_label) || any_glob(a->webviews, webview_label))
      granted.push_back(*a);
  }
  if (granted.empty()) return refused();
  return granted;
}

bool CommandAuthority::holds_any_grant(std::string_view window_label,
                                       std::string_view webview_label,
                                       const PageOrigin& origin) const {
  std::optional<url::Url> page_url;
  if (!origin.local) page_url = url::parse(origin.address);
  std::lock_guard g(mu_);
  for (const auto& [key, grants] : allowed_)
    for (const CommandGrant& a : grants)
      if (origin_matches(a.origin, origin, page_url) &&
          (any_glob(a.windows, window_label) || any_glob(a.webviews, webview_label)))
        return true;
  return false;
}

// Counts keys, not grants: a second grant for the same command and origin leaves the number
// unchanged.
size_t CommandAuthority::allowed_entries() const {
  std::lock_guard g(mu_);
  return allowed_.size();
}

size_t CommandAuthority::denied_entries() const {
  std::lock_guard g(mu_);
  return denied_.size();
}

}  // namespace mo::shell
