/*
 * Assembles the fixed description of the program: identity, settings, icon and the commands its
 * own pages may call. build_app_context calls the smaller builders and joins their results with
 * the frontend it is given. The plugin settings are written as JSON here and read back by the two
 * PluginSettings accessors, so the keys on both sides must match. The window icon is drawn by
 * arithmetic, not loaded from a file.
 */
#include "shell/context/app_context.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/base/log.h"
#include "shell/build_config.h"
#include "shell/commands/command_list.h"

namespace mo::shell {

std::string SemVer::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

// Each level is checked for presence and type, so a missing or misshapen setting gives an empty
// list and not an exception. Entries that are not strings are skipped: ["morsella", 7] gives just
// "morsella".
std::vector<std::string> PluginSettings::deep_link_schemes() const {
  std::vector<std::string> out;
  auto p = plugins.find("deep-link");
  if (p == plugins.end() || !p->is_object()) return out;
  auto d = p->find("desktop");
  if (d == p->end() || !d->is_object()) return out;
  auto s = d->find("schemes");
  if (s == d->end() || !s->is_array()) return out;
  for (const auto& e : *s)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string PluginSettings::updater_pubkey() const {
  auto u = plugins.find("updater");
  if (u == plugins.end() || !u->is_object()) return {};
  auto k = u->find("pubkey");
  return k != u->end() && k->is_string() ? k->get<std::string>() : std::string();
}

PackageIdentity package_identity() {
  return PackageIdentity{
      "Morsella",
      SemVer{build::kVersionMajor, build::kVersionMinor, build::kVersionPatch},
      "",
      "Morsella Desktop: the thin desktop shell around the mo-desktop-core library",
      "mo-desktop",
  };
}

PluginSettings plugin_settings() {
  PluginSettings s;
  json::OrderedJson deep_link = json::OrderedJson::object();
  // Indexing creates the missing "desktop" object. The value is an explicit array because
  // deep_link_schemes() ignores anything else.
  deep_link["desktop"]["schemes"] = json::OrderedJson::array({"morsella"});
  s.plugins["deep-link"] = std::move(deep_link);
  json::OrderedJson updater = json::OrderedJson::object();
  updater["pubkey"] = std::string(build::kUpdatePublicKey);
  updater["requireSignedVersion"] = true;
  s.plugins["updater"] = std::move(updater);
  return s;
}

AppSettings app_settings() {
  AppSettings s;
  s.product_name = "Morsella";
  s.identifier = "com.morsella.desktop";
  // Filled by position: after the policy come freeze_prototype, rewrite_local_csp and
  // file_protocol. Reordering the struct's fields would silently swap these flags.
  s.security = SecuritySettings{std::string(kContentSecurityPolicy), false, true, false};
  s.frontend_dir = "../ui/dist";
  s.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                    "icons/icon.ico"};
  s.plugins = plugin_settings();
  return s;
}

namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kSlate{27, 38, 50};   // #1B2632, the launch page's background
constexpr Rgb kCream{238, 233, 223};  // #EEE9DF

// Returns the squared distance, so callers compare it with a squared radius. `t` is the nearest
// point's place along the segment, held to 0..1 so that the ends are round. For the segment
// (0,0)-(10,0) and the point (13,4), t is 1.3, cut to 1, and the result is 9 + 16 = 25. The two
// ends must differ, or the division is by zero.
double dist_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy);
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return dx * dx + dy * dy;
}

// The letter M in a 32-unit square: two stems and two diagonals meeting
// below the middle.
bool in_letter(double x, double y) {
  // The stems cover x from 7 to 10.4 and from 21.6 to 25. Each diagonal starts on its stem's
  // centre line, at 8.7 or 23.3. Its round end would reach up to 9.2 - 1.75 = 7.45, so the test on
  // `y` must come first to cut it level at 8.
  constexpr double top = 8, bottom = 24, stem = 3.4, half = 1.75;
  if (y < top || y > bottom) return false;
  if (x >= 7 && x <= 7 + stem) return true;
  if (x >= 25 - stem && x <= 25) return true;
  if (dist_to_segment(x, y, 8.7, 9.2, 16, 20) <= half * half) return true;
  if (dist_to_segment(x, y, 23.3, 9.2, 16, 20) <= half * half) return true;
  return false;
}

}  // namespace

WindowIcon default_window_icon() {
  constexpr uint32_t kSize = 32;
  constexpr int kSamples = 8;  // per axis: coverage in 65 steps shades the diagonals
  WindowIcon icon{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4)};
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      int hits = 0;
      // Samples sit at the centres of an 8 by 8 grid inside the pixel. In pixel (10, 22) the
      // columns at 10.0625, 10.1875 and 10.3125 fall in the left stem, so 24 of 64 hit and `a` is
      // 0.375.
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          hits += in_letter(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
      double a = static_cast<double>(hits) / (kSamples * kSamples);
      auto mix = [a](double bg, double fg) {
        // The cast cuts off the fraction, so adding 0.5 rounds to the nearest value. With `a` at
        // 0.375, red is 27 + 211 * 0.375 + 0.5 = 106.625, stored as 106.
        return static_cast<uint8_t>(bg + (fg - bg) * a + 0.5);
      };
      uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      px[0] = mix(kSlate.r, kCream.r);
      px[1] = mix(kSlate.g, kCream.g);
      px[2] = mix(kSlate.b, kCream.b);
      px[3] = 255;
    }
  }
  return icon;
}

Capability local_pages_capability() {
  Capability cap;
  cap.identifier = "local-pages";
  cap.local = true;
  cap.windows = {"main", "ui"};
  // Built from the command table, so a command added there is granted to these pages as well. Each
  // name made here must resolve against the standard manifests, or build_app_context aborts at
  // start.
  for (const CommandInfo& c : kCommands) cap.permissions.push_back("allow-" + kebab_case(c.name));
  cap.permissions.push_back("core:event:default");
  return cap;
}

// Takes over the frontend's contents, so the caller must not go on using its object. The
// capability is granted before the authority is moved into the context.
ShellContext build_app_context(EmbeddedFrontend&& frontend) {
  CommandAuthority authority(CommandAuthority::standard_manifests());
  if (auto granted = authority.grant_capability(local_pages_capability()); !granted) {
    // Both halves are compiled in; this cannot differ from one run to the next.
    logf("the built-in capability does not resolve: {}", granted.error().display());
    std::abort();
  }
  return ShellContext{app_settings(), std::move(frontend), default_window_icon(), package_identity(),
                      std::move(authority)};
}

}  // namespace mo::shell
