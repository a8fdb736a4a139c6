// The service deployment the program is built for, and the policy that says
// what the main window does with every address a page tries to open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/url.h"

namespace mo::app {

// Which deployment a build talks to; one byte, as stored in `Environment::mode`.
enum class EnvironmentKind : uint8_t { Production = 0, Development = 1, TestMock = 2 };

struct Environment {
  url::Url site_url;           // the site shown in the main window
  url::Url api_url;            // the service API, on its own origin
  std::string sign_in_host;    // host of the hosted sign-in (lower case, no scheme)
  std::string client_id;       // the desktop program's public sign-in client
  url::Url downloads_url;      // host of the program's update files
  std::vector<std::string> storage_buckets;  // the two buckets of pre-signed downloads
  std::array<uint16_t, 3> loopback_ports{};  // desktop sign-in redirect ports
  // Only TestMock lets the shell start the mock site and enter smoke-test mode.
  EnvironmentKind mode = EnvironmentKind::Production;
};

Environment production_environment();
// The test-mock deployment served by the program's own mock site: the site
// is `mock_site_base_url` ("http://127.0.0.1:{port}/"), the API that address
// followed by "api".
Environment test_mock_environment(std::string_view mock_site_base_url);

// The environment this program was built with. Declared here, defined by
// exactly one translation unit of each program (shell/smoke/environment_*.cpp), so
// the production and the test-mock programs share every other object.
// `mock_site_base_url` is the listening mock site's address; the production
// build ignores it, the test-mock build uses a placeholder without it.
Environment built_in_environment(std::optional<std::string_view> mock_site_base_url = std::nullopt);

// The site URL joined with one of the program's own fixed paths (an absolute
// path replaces the site's path). A path that does not join is a programming
// error and stops the program.
url::Url join_site_path(const Environment& env, std::string_view path);

// Same scheme, same host (two absent hosts are equal) and same port once an
// absent port is read as the scheme's default.
bool same_origin(const url::Url& a, const url::Url& b);

enum class ItemKind { Papers, Projects };
// "papers" or "projects".
std::string_view item_kind_name(ItemKind kind);

// The class of an address.
struct UrlKind {
  enum class Kind {
    AppPage,       // may be shown in the main window
    GoogleSignIn,  // the hosted sign-in asking for Google
    External,      // an ordinary web address: the system browser (url)
    Checkout,      // the payment provider's pages (url)
    Download,      // a file the service hands out (url)
    DeepLink,      // the program's own scheme naming a paper or project (item, id)
    Rejected,      // anything else
  };
  Kind kind = Kind::Rejected;
  url::Url url;   // External, Checkout, Download
  ItemKind item = ItemKind::Papers;  // DeepLink
  std::string id;                    // DeepLink: checked id text, never empty

  static UrlKind app_page() { return UrlKind{Kind::AppPage, {}, {}, {}}; }
  static UrlKind google_sign_in() { return UrlKind{Kind::GoogleSignIn, {}, {}, {}}; }
  static UrlKind external(url::Url u) { return UrlKind{Kind::External, std::move(u), {}, {}}; }
  static UrlKind checkout(url::Url u) { return UrlKind{Kind::Checkout, std::move(u), {}, {}}; }
  static UrlKind download(url::Url u) { return UrlKind{Kind::Download, std::move(u), {}, {}}; }
  static UrlKind deep_link(ItemKind item, std::string id) {
    return UrlKind{Kind::DeepLink, {}, item, std::move(id)};
  }
  static UrlKind rejected() { return UrlKind{}; }
};

// Classifies an address for the main window. Text that is not an absolute
// URL is Rejected. Never fails.
UrlKind classify_url(std::string_view url_text, const Environment& env);

// The line the shell logs for CancelExternal (after the program's prefix).
inline constexpr std::string_view kCancelledNavigationLog =
    "cancelled an unrequested navigation to an external page";

struct NavigationAction {
  enum class Kind {
    None,               // only the allow answer
    Navigate,           // load url in the main window (made by the shell itself)
    OpenExternal,       // open url in the system browser
    OpenCheckout,       // open url in the system browser, remember a checkout
    StartGoogleSignIn,  // run the desktop sign-in with Google
    OpenDeepLink,       // show the item's site page and raise the window
    CancelExternal,     // only log kCancelledNavigationLog
  };
  Kind kind = Kind::None;
  url::Url url;                      // Navigate, OpenExternal, OpenCheckout
  ItemKind item = ItemKind::Papers;  // OpenDeepLink
  std::string id;                    // OpenDeepLink
};

struct NavigationDecision {
  NavigationAction action;
  bool allow = false;  // whether the web view may carry on with the navigation itself
};

// What the window does with a classified navigation. External pages and deep
// links are acted on only when a user gesture started the navigation.
NavigationDecision navigation_decision(const UrlKind& kind, bool user_gesture);

// The paper or project a site page shows.
struct SitePage {
  ItemKind kind = ItemKind::Papers;
  int64_t id = 0;  // at least 1
  bool operator==(const SitePage&) const = default;
};

// Reads "/papers/{id}" or "/projects/{id}" (one optional trailing slash) on
// the site's origin; the id is 1 to 15 digits and at least 1. Query and
// fragment are ignored.
std::optional<SitePage> site_page_target(const url::Url& url, const url::Url& site_url);

}  // namespace mo::app
