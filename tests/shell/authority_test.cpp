/*
 * Checks which window and page origin may call which command. The tests load capabilities into a
 * CommandAuthority and then ask authorize_call about a command name, a window label and an origin;
 * a call passes only when a grant covers all three and no deny does. Local pages get their grants
 * from the application context, while the remote site gets a smaller set from a template filled in
 * with its origin. The expected counts tie the command table, the manifests and that template
 * together, so a new command usually changes several numbers here.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/url.h"
#include "shell/acl/authority.h"
#include "shell/acl/remote_site.h"
#include "shell/commands/command_list.h"
#include "shell/context/app_context.h"

using namespace mo;
using namespace mo::shell;

namespace {

// The trailing slash is not part of the granted origin; LookAlikeOriginsAreRefused gets the same
// matches from an address without it.
const char* kProductionSite = "https://www.morsella.app/";
const std::vector<std::string> kEventOps = {"plugin:event|emit", "plugin:event|emit_to",
                                            "plugin:event|listen", "plugin:event|unlisten"};

// Starts from the application's own grants and adds those of the site. `site` must be an address
// that url::parse accepts, since the result is dereferenced unchecked.
ShellContext context_with_site(const char* site) {
  ShellContext ctx = build_app_context(EmbeddedFrontend{});
  auto granted = ctx.authority.grant_capability(remote_site_capability(*url::parse(site)));
  EXPECT_TRUE(granted) << granted.error().display();
  return ctx;
}

// The one label fills both label parameters of authorize_call, so these tests do not tell the two
// apart.
bool allowed(const CommandAuthority& a, std::string_view key, std::string_view window,
             const PageOrigin& origin) {
  return a.authorize_call(key, window, window, origin).has_value();
}

}  // namespace

TEST(CommandAuthority, GrantTable) {
  ShellContext ctx = context_with_site(kProductionSite);
  const CommandAuthority& a = ctx.authority;
  EXPECT_EQ(a.manifests().size(), 17u);
  // 72 is twice the 36 commands: an allow and a deny permission for each.
  EXPECT_EQ(a.manifests().at("__app-acl__").permissions.size(), 72u);
  // The 40 local entries are the 36 commands and the four event operations in kEventOps.
  EXPECT_EQ(a.allowed_entries(), 40u + 6u);  // local pages, then the site's six
  EXPECT_EQ(a.denied_entries(), 0u);

  const PageOrigin local = PageOrigin::local_page();
  const PageOrigin site = PageOrigin::remote("https://www.morsella.app/papers/12");
  int site_count = 0;
  for (const CommandInfo& c : kCommands) {
    // Local pages are granted by window label too: "main" and "ui" pass, while "settings" and an
    // empty label get nothing.
    EXPECT_TRUE(allowed(a, c.name, "main", local)) << c.name;
    EXPECT_TRUE(allowed(a, c.name, "ui", local)) << c.name;
    EXPECT_FALSE(allowed(a, c.name, "settings", local)) << c.name;
    EXPECT_FALSE(allowed(a, c.name, "", local)) << c.name;
    // The `site` flag in the command table and the permissions in the site template must agree in
    // both directions. Setting the flag without adding the permission fails here, and so does the
    // reverse.
    EXPECT_EQ(allowed(a, c.name, "main", site), c.site) << c.name;
    // The site's grant is for the main window only.
    EXPECT_FALSE(allowed(a, c.name, "other", site)) << c.name;
    // A bool adds 0 or 1, so the sum is the number of commands flagged for the site.
    site_count += c.site;
  }
  EXPECT_EQ(site_count, 6);
  for (const std::string& op : kEventOps) {
    EXPECT_TRUE(allowed(a, op, "main", local)) << op;
    EXPECT_FALSE(allowed(a, op, "settings", local)) << op;
    // The site gets no event operations, even in the main window where local pages have them.
    EXPECT_FALSE(allowed(a, op, "main", site)) << op;
  }
  // Platform commands that nothing grants, and names that are not commands.
  for (const char* key : {"plugin:dialog|open", "plugin:opener|open_url", "plugin:window|inner_size",
                          "plugin:notification|notify", "Offline_list", "offline_lists",
                          "OFFLINE_STATUS", "offline_status ", ""}) {
    // Names match exactly, so a different case, a plural or a trailing space is refused for both
    // origins. The message is the same for an ungranted platform command and for a name that does
    // not exist, so it does not reveal which one it was.
    for (const PageOrigin& o : {local, site}) {
      auto r = a.authorize_call(key, "main", "main", o);
      ASSERT_FALSE(r) << key;
      EXPECT_EQ(r.error().display(), fmt::format("Command {} not allowed by ACL", key));
    }
  }
}

TEST(CommandAuthority, LookAlikeOriginsAreRefused) {
  ShellContext ctx = context_with_site("https://www.morsella.app");
  struct Case {
    const char* address;
    bool passes;
  };
  const Case cases[] = {
      {"https://www.morsella.app", true},
      {"https://www.morsella.app/", true},
      {"https://www.morsella.app/papers/7?tab=notes#top", true},
      {"https://WWW.Morsella.APP/library", true},
      {"https://www.morsella.app:443/", true},
      {"https://www.morsella.app.evil.com/", false},
      {"https://evilmorsella.app/", false},
      {"https://morsella.app/", false},
      {"http://www.morsella.app/", false},
      {"https://www.morsella.app:8443/", false},
      {"https://user@www.morsella.app/", false},
      {"https://user:pw@www.morsella.app/", false},
      {"https://www.morsella.app@evil.com/", false},
      {"wss://www.morsella.app/", false},
      {"null", false},
      {"", false},
      {"www.morsella.app", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed(ctx.authority, "offline_status", "main", PageOrigin::remote(c.address)),
              c.passes)
        << c.address;
  }
}

TEST(CommandAuthority, BadReferenceAddsNothing) {
  // Starts with the manifests but no grants, so any entry counted in the loop must come from a
  // capability that should have been refused.
  CommandAuthority a(CommandAuthority::standard_manifests());
  const PageOrigin local = PageOrigin::local_page();
  const char* bad[] = {
      // One unknown permission among good ones.
      R"({"identifier":"x","windows":["main"],"permissions":["allow-offline-list","allow-offline-nope"]})",
      // A manifest that does not exist, and a group of one that has no default.
      R"({"identifier":"x","windows":["main"],"permissions":["allow-offline-list","core:nope:default"]})",
      R"({"identifier":"x","windows":["main"],"permissions":["allow-offline-list","__app-acl__:default"]})",
      // Malformed capabilities.
      R"({"windows":["main"],"permissions":["allow-offline-list"]})",
      R"({"identifier":"x","windows":"main","permissions":["allow-offline-list"]})",
      R"({"identifier":"x","local":false,"windows":["main"],"remote":{"urls":["https://u@a.example/*"]},"permissions":["allow-offline-list"]})",
      R"({"identifier":"x","local":false,"windows":["main"],"permissions":["allow-offline-list"]})",
      R"({"identifier":"x","windows":["main"],"permissions":["allow-offline-list"],"extra":1})",
      R"({"identifier":"x","identifier":"y","windows":["main"],"permissions":["allow-offline-list"]})",
      "not json",
  };
  for (const char* cap : bad) {
    // A grant is all or nothing. Several of these capabilities name the valid "allow-offline-list"
    // beside the bad part, and it must not survive on its own. The same authority serves the whole
    // list, so an entry left behind by one capability would also fail the checks of those after
    // it.
    EXPECT_FALSE(a.grant_capability(cap)) << cap;
    EXPECT_EQ(a.allowed_entries(), 0u) << cap;
    EXPECT_FALSE(allowed(a, "offline_list", "main", local)) << cap;
  }
  // Groups expand recursively ("core:default" names the event group among
  // its nine), and a deny grant outweighs an allow for the same origin.
  ASSERT_TRUE(a.grant_capability(
      R"({"identifier":"ok","windows":["main"],"permissions":["core:default","allow-offline-list"]})"));
  // Four event operations from the group plus offline_list.
  EXPECT_EQ(a.allowed_entries(), 5u);
  EXPECT_TRUE(allowed(a, "plugin:event|listen", "main", local));
  EXPECT_TRUE(allowed(a, "offline_list", "main", local));
  ASSERT_TRUE(a.grant_capability(
      R"({"identifier":"no","windows":["*"],"permissions":["deny-offline-list"]})"));
  // The earlier allow is still stored, but the deny wins. Its "*" widens the windows and not the
  // commands, so the event grant below keeps working.
  EXPECT_FALSE(allowed(a, "offline_list", "main", local));
  EXPECT_TRUE(allowed(a, "plugin:event|listen", "main", local));
}

TEST(RemoteSiteCapability, TemplateAndOrigin) {
  // The exact size and ending pin the template's text, so an edit to it needs a new number here.
  EXPECT_EQ(kRemoteSiteTemplate.size(), 642u);
  EXPECT_TRUE(kRemoteSiteTemplate.ends_with("]\n}\n"));

  struct Case {
    const char* site;
    const char* origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"https://www.morsella.app:443/app/", "https://www.morsella.app"},
      {"https://Dev.Morsella.app:8443", "https://dev.morsella.app:8443"},
  };
  for (const Case& c : cases) {
    std::string text = remote_site_capability(*url::parse(c.site));
    // No placeholder may remain. The origin is filled in twice, once as the quoted URL pattern and
    // once in running text, and the next two checks look for each.
    EXPECT_EQ(text.find("{{"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("\"{}/*\"", c.origin)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format(" {} is filled in", c.origin)), std::string::npos) << text;
    auto cap = parse_capability(text);
    ASSERT_TRUE(cap) << cap.error().display();
    EXPECT_EQ(cap->identifier, "remote-site");
    // Not local, so this capability gives nothing to the application's own pages.
    EXPECT_FALSE(cap->local);
    EXPECT_EQ(cap->windows, std::vector<std::string>{"main"});
    ASSERT_TRUE(cap->remote);
    ASSERT_EQ(cap->remote->size(), 1u);
    EXPECT_EQ((*cap->remote)[0].text, fmt::format("{}/*", c.origin));
    EXPECT_EQ(cap->permissions.size(), 6u);
  }
  // The loopback site grants its own origin and nothing on a neighbouring port.
  ShellContext ctx = context_with_site("http://127.0.0.1:8123/");
  // Origins are compared as written, without resolving names, so localhost does not stand in for
  // 127.0.0.1.
  EXPECT_TRUE(allowed(ctx.authority, "offline_save_paper", "main",
                      PageOrigin::remote("http://127.0.0.1:8123/papers/4")));
  EXPECT_FALSE(allowed(ctx.authority, "offline_save_paper", "main",
                       PageOrigin::remote("http://127.0.0.1:8124/papers/4")));
  EXPECT_FALSE(allowed(ctx.authority, "offline_save_paper", "main",
                       PageOrigin::remote("http://localhost:8123/papers/4")));
}
