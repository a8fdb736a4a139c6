/*
 * Builds the application context once, with an empty frontend, and compares its fixed contents
 * with literal values: the content security policy, the plugin settings, the pixels of the window
 * icon, the package identity and the names in the command permissions. The values are spelled out
 * here rather than derived, so a deliberate change to the context needs the matching change in
 * this test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/crypto.h"
#include "shell/context/app_context.h"

using namespace mo;
using namespace mo::shell;

namespace {

// Rewrites the standard alphabet to the URL-safe one and drops the padding, because the decoder
// used here reads base64url: "+/8=" becomes "-_8".
std::optional<std::string> base64_decode(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return crypto::base64url_decode(s);
}

}  // namespace

TEST(AppContext, PolicyPluginsAndIcon) {
  ShellContext ctx = build_app_context(EmbeddedFrontend{});

  EXPECT_EQ(ctx.settings.security.csp,
            "default-src 'self'; script-src 'self'; style-src 'self'; style-src-attr "
            "'unsafe-inline'; font-src 'self'; img-src 'self' mo-offline: data:; connect-src "
            "'self' ipc:; object-src 'none'; base-uri 'self'; form-action 'none'");

  // Plugins: the deep-link scheme and the updater's key, which is either
  // off (empty) or a minisign public-key file in base64.
  const std::string key = ctx.settings.plugins.updater_pubkey();
  // The key is spliced into the expected text, so the comparison holds whether it is empty or set.
  EXPECT_EQ(json::to_compact(ctx.settings.plugins.plugins),
            R"({"deep-link":{"desktop":{"schemes":["morsella"]}},"updater":{"pubkey":")" + key +
                R"(","requireSignedVersion":true}})");
  EXPECT_EQ(ctx.settings.plugins.deep_link_schemes(), std::vector<std::string>{"morsella"});
  if (!key.empty()) {
    // 152 base64 characters are 38 groups of four, which hold 112 to 114 bytes.
    ASSERT_EQ(key.size(), 152u);
    auto file = base64_decode(key);
    ASSERT_TRUE(file) << key;
    EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key ")) << *file;
    auto nl = file->find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(file->substr(nl + 1, 2), "RW");  // "Ed": an Ed25519 key
    // 56 base64 characters carry 42 bytes: two for the algorithm, eight for the key id and 32 for
    // the key.
    EXPECT_EQ(file->size() - nl - 1, 57u) << *file;  // 56 characters and a line break
  }

  // The icon: 32 by 32 RGBA, opaque, slate with a cream letter and a few
  // shades in between on its diagonals.
  const WindowIcon& icon = ctx.default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 * 32 pixels of four bytes each. The ASSERT ends the test here on any other size, before px
  // can index past the buffer.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) {
    // Rows run from the top without padding, so px(8, 16) starts at byte (16 * 32 + 8) * 4 = 2080.
    const uint8_t* p = &icon.rgba[static_cast<size_t>(y * 32 + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<uint8_t, 4> slate{0x1B, 0x26, 0x32, 255}, cream{0xEE, 0xE9, 0xDF, 255};
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y), slate);
  int n_slate = 0, n_cream = 0, n_between = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      auto p = px(x, y);
      EXPECT_EQ(p[3], 255);
      if (p == slate) ++n_slate;
      else if (p == cream) ++n_cream;
      else ++n_between;
    }
  // The three counts add up to 1024. They are lower bounds, so small changes to the letter's shape
  // still pass.
  EXPECT_GT(n_cream, 60);
  EXPECT_GT(n_between, 10);
  EXPECT_GT(n_slate, 700);
  // The letter stands in the middle, with slate all round it.
  EXPECT_EQ(px(8, 16), cream);
  // Columns 8 and 23 mirror each other (8 + 23 = 31), so the letter is checked on both sides.
  EXPECT_EQ(px(23, 16), cream);
  EXPECT_EQ(px(16, 4), slate);
  EXPECT_EQ(px(16, 28), slate);

  // Identity and settings.
  EXPECT_EQ(ctx.package.name, "Morsella");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 1, 1}));
  EXPECT_EQ(ctx.package.version.text(), "0.1.1");
  EXPECT_EQ(ctx.package.program_name, "mo-desktop");
  EXPECT_TRUE(ctx.package.description.starts_with("Morsella Desktop: "));
  EXPECT_EQ(ctx.settings.identifier, "com.morsella.desktop");
  EXPECT_EQ(ctx.settings.product_name, "Morsella");
  EXPECT_EQ(ctx.settings.bundle_icons[0], "icons/32x32.png");
  EXPECT_EQ(ctx.settings.bundle_icons[4], "icons/icon.ico");

  // Permission names follow the command names exactly.
  const AclManifest& own = ctx.authority.manifests().at("__app-acl__");
  const CommandPermission& p = own.permissions.at("allow-sync-create-link-new-project");
  // The permission name is the command name with hyphens for underscores, behind "allow-" or
  // "deny-".
  EXPECT_EQ(p.commands_allowed, std::vector<std::string>{"sync_create_link_new_project"});
  EXPECT_TRUE(p.commands_denied.empty());
  const CommandPermission& d = own.permissions.at("deny-offline-set-keep-project");
  EXPECT_EQ(d.commands_denied, std::vector<std::string>{"offline_set_keep_project"});
  EXPECT_FALSE(own.default_group);
}
