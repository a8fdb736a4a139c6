/*
 * Sorts an address into a kind by its scheme, host, path and query, then turns that kind into what
 * a navigation may do. An Environment, filled for production or for a mock site, supplies the
 * site, API, sign-in host and bucket names that the sorting compares against. classify_url gives a
 * UrlKind, and navigation_decision combines it with whether the user made a gesture. No state is
 * kept between calls, so the same input gives the same answer. Built-in addresses that do not
 * parse end the process, while addresses from outside are merely rejected.
 */
#include "core/app/environment.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/app/environment_constants.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace mo::app {
namespace {

namespace c = constants;

// Logs first, since abort runs no destructors and returns to no caller.
[[noreturn]] void internal_error(std::string_view what) {
  logf("internal error: {}", what);
  std::abort();
}

// Also demands a host, because same_origin compares hosts and an address without one would be no
// use as an origin.
url::Url literal_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->has_host()) internal_error("environment URLs are literals");
  return *u;
}

// The templates are filled at run time, so fmt cannot check them while compiling; a malformed one
// throws here. Both environments share these names.
std::vector<std::string> storage_buckets() {
  return {fmt::format(fmt::runtime(c::kPapersBucketTemplate), c::kServiceShortName),
          fmt::format(fmt::runtime(c::kProjectFilesBucketTemplate), c::kServiceShortName)};
}

// Gives -1 for anything but a hex digit, which form_decode uses to tell a real escape from a stray
// percent sign.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
  // Decoding never lengthens the text, so this one reservation is enough. "a%2Fb+c" becomes "a/b
  // c"; a broken escape, as in "100%" or "%zz", is kept as it stands.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

struct QueryPair {
  std::string name;
  std::string value;
};

// Splits at '&' and '=' before decoding, so an escaped "%26" inside a value does not cut it in
// two. "a=b=c&&d" gives a with "b=c" and d with an empty value: only the first '=' divides, and
// empty parts are skipped. Repeated names are all kept, in order.
std::vector<QueryPair> query_pairs(const std::optional<std::string>& query) {
  std::vector<QueryPair> out;
  if (!query) return out;
  std::string_view q = *query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    out.push_back({form_decode(part.substr(0, eq)),
                   eq == std::string_view::npos ? std::string{} : form_decode(part.substr(eq + 1))});
  }
  return out;
}

// Compares ranges directly, so the locale plays no part and bytes above 127 fail whether char is
// signed or not.
bool is_ascii_alnum(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// The id grammar of deep links: 1-128 bytes of ASCII letters, digits, '.',
// '-' and '_', starting with a letter or digit, never "..".
bool is_valid_deep_link_id(std::string_view id) {
  // The empty test has to come before front(), which is undefined on an empty view.
  if (id.empty() || id.size() > 128 || !is_ascii_alnum(id.front())) return false;
  for (char ch : id)
    if (!is_ascii_alnum(ch) && ch != '.' && ch != '-' && ch != '_') return false;
  return id.find("..") == std::string_view::npos;
}

UrlKind classify_deep_link(std::string_view text, const url::Url& u) {
  // The authority is checked on the raw text: the parsed form drops a port
  // that happens to be 0 and an empty user name, both of which must refuse.
  size_t start = text.find("://");
  if (start == std::string_view::npos) return UrlKind::rejected();
  std::string_view rest = text.substr(start + 3);
  // The authority ends at the first '/', '?' or '#', or with the text, so an '@' or ':' later in
  // the address does not count here.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@:") != std::string_view::npos) return UrlKind::rejected();
  if (!u.has_host() || u.port || !u.userinfo.empty()) return UrlKind::rejected();

  ItemKind item;
  // In a deep link the kind of item stands where a host would, and the id is the path.
  if (u.host == "papers") {
    item = ItemKind::Papers;
  } else if (u.host == "projects") {
    item = ItemKind::Projects;
  } else {
    return UrlKind::rejected();
  }
  if (!u.path.starts_with('/')) return UrlKind::rejected();
  std::string_view id = std::string_view(u.path).substr(1);
  // One trailing slash at most: "papers/a/b" names no item.
  if (id.ends_with('/')) id.remove_suffix(1);
  if (!is_valid_deep_link_id(id)) return UrlKind::rejected();
  return UrlKind::deep_link(item, std::string(id));
}

// A download link signed by the object store for one of the service's buckets.
bool is_presigned_storage_download(const url::Url& u, const Environment& env) {
  // The leading dot makes the match fall on a label boundary: a host that merely ends in the same
  // letters does not pass.
  std::string suffix = fmt::format(".{}", c::kObjectStoreDomain);
  if (u.host.size() <= suffix.size() || !u.host.ends_with(suffix)) return false;
  std::string_view labels_text = std::string_view(u.host).substr(0, u.host.size() - suffix.size());

  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    size_t dot = labels_text.find('.', start);
    // For the last label dot is npos; the huge count that results is cut by substr to what is
    // left.
    labels.push_back(labels_text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  size_t endpoint = labels.size();
  for (size_t i = 0; i < labels.size(); ++i) {
    // The first such label ends the bucket name. Labels "my", "files", "s3", "region" give
    // endpoint 2 and the bucket "my.files"; "s3", "region" gives endpoint 0, so the path names the
    // bucket.
    if (labels[i] == "s3" || labels[i].starts_with("s3-")) {
      endpoint = i;
      break;
    }
  }
  if (endpoint == labels.size()) return false;

  std::string bucket;
  if (endpoint > 0) {
    // Virtual-hosted style: the bucket is named in the host.
    for (size_t i = 0; i < endpoint; ++i) {
      if (i > 0) bucket.push_back('.');
      bucket.append(labels[i]);
    }
  } else {
    // Path style: the bucket is the first path segment.
    std::string_view path = u.path;
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    bucket = std::string(path.substr(0, path.find('/')));
  }
  bool known = false;
  for (const auto& b : env.storage_buckets) known = known || b == bucket;
  if (!known) return false;

  // Two query forms count as signed: a non-empty X-Amz-Signature, or AWSAccessKeyId together with
  // Signature. Only their presence is looked at; the signature itself is not computed here.
  bool amz_signature = false, access_key = false, signature = false;
  for (const auto& p : query_pairs(u.query)) {
    if (text::iequals_ascii(p.name, "X-Amz-Signature") && !p.value.empty()) amz_signature = true;
    if (text::iequals_ascii(p.name, "AWSAccessKeyId")) access_key = true;
    if (text::iequals_ascii(p.name, "Signature")) signature = true;
  }
  return amz_signature || (access_key && signature);
}

// Looks at path and query only; classify_url has already matched the sign-in host and https before
// calling it.
bool is_google_authorize(const url::Url& u) {
  if (u.path != "/oauth2/authorize") return false;
  for (const auto& p : query_pairs(u.query))
    if (p.name == "identity_provider" && text::iequals_ascii(p.value, "google")) return true;
  return false;
}

}  // namespace

Environment production_environment() {
  Environment env;
  env.site_url = literal_url(c::kProductionSiteUrl);
  env.api_url = literal_url(c::kProductionApiUrl);
  // Lowercased because classify_url compares this host byte for byte.
  env.sign_in_host = text::ascii_lower(c::kProductionSignInHost);
  env.client_id = std::string(c::kProductionClientId);
  env.downloads_url = literal_url(c::kProductionDownloadsUrl);
  env.storage_buckets = storage_buckets();
  env.loopback_ports = {c::kLoopbackPorts[0], c::kLoopbackPorts[1], c::kLoopbackPorts[2]};
  env.mode = EnvironmentKind::Production;
  return env;
}

Environment test_mock_environment(std::string_view mock_site_base_url) {
  Environment env;
  std::string site(mock_site_base_url);
  // Without the slash, a base such as "host:8000" would run straight into the API path appended
  // below.
  if (!site.ends_with('/')) site.push_back('/');
  env.site_url = literal_url(site);
  env.api_url = literal_url(site + std::string(c::kMockApiPath));
  env.sign_in_host = std::string(c::kMockSignInHost);
  env.client_id = std::string(c::kMockClientId);
  env.downloads_url = literal_url(c::kMockDownloadsUrl);
  env.storage_buckets = storage_buckets();
  env.loopback_ports = {c::kLoopbackPorts[0], c::kLoopbackPorts[1], c::kLoopbackPorts[2]};
  env.mode = EnvironmentKind::TestMock;
  return env;
}

// A path that cannot be resolved ends the process, so callers should pass paths the program itself
// chose.
url::Url join_site_path(const Environment& env, std::string_view path) {
  auto joined = url::resolve(env.site_url, path);
  if (!joined) internal_error("a site path joins onto the site URL");
  return *joined;
}

// User info, path and query take no part; classify_url therefore tests the user info of a page
// address before relying on this.
bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

// The same words serve as the host of a deep link and as the first path segment of a site page.
std::string_view item_kind_name(ItemKind kind) {
  return kind == ItemKind::Papers ? "papers" : "projects";
}

// The order of the tests matters. User info is looked at before any host, downloads on the site
// before the site's general rule, and the site and API before the https test, so that a mock site
// on plain http still works. What no rule claims is external.
UrlKind classify_url(std::string_view url_text, const Environment& env) {
  auto parsed = url::parse(url_text);
  if (!parsed) return UrlKind::rejected();
  const url::Url& u = *parsed;

  if (u.scheme == c::kDeepLinkScheme) return classify_deep_link(url_text, u);
  if (u.scheme == c::kAppPagesScheme)
    return u.host == c::kAppPagesHost ? UrlKind::app_page() : UrlKind::rejected();
  if (u.scheme == "blob") {
    // A blob address carries the origin that made it: "blob:https://site/uuid".
    auto inner = url::parse(u.path);
    bool site_made = inner && (inner->scheme == "http" || inner->scheme == "https") &&
                     inner->has_host() && same_origin(*inner, env.site_url);
    // The whole blob address is handed on, not the inner one, which served only to check the
    // origin.
    return site_made ? UrlKind::download(u) : UrlKind::rejected();
  }
  if (u.scheme != "http" && u.scheme != "https") return UrlKind::rejected();

  if (!u.has_host()) return UrlKind::rejected();
  // user:password@host can make a familiar-looking address lead anywhere;
  // such an address never stays in the window.
  if (!u.userinfo.empty()) return UrlKind::external(u);

  bool on_site = same_origin(u, env.site_url);
  // Must precede the on_site return, which would otherwise take the site's own downloads for
  // pages. Other API addresses fall through to the rules below.
  if ((on_site || same_origin(u, env.api_url)) && u.path.ends_with("/environment/download"))
    return UrlKind::download(u);
  if (on_site) return UrlKind::app_page();

  // The outside hosts below are trusted only over https.
  if (u.scheme != "https") return UrlKind::external(u);
  if (u.host == env.sign_in_host)
    return is_google_authorize(u) ? UrlKind::google_sign_in() : UrlKind::app_page();
  if (u.host == c::kCheckoutHost || u.host == c::kBillingPortalHost) return UrlKind::checkout(u);
  // Other paths on this host match no later rule for pages and normally end as external.
  if (u.host == c::kVideoEmbedHost && u.path.starts_with("/embed/")) return UrlKind::app_page();
  if (u.host == c::kAiGatewayHost) return UrlKind::app_page();
  if (is_presigned_storage_download(u, env)) return UrlKind::download(u);
  return UrlKind::external(u);
}

// Only pages and downloads set allow; the other kinds carry an action at most. A rejected address
// leaves the decision at its defaults.
NavigationDecision navigation_decision(const UrlKind& kind, bool user_gesture) {
  using K = UrlKind::Kind;
  using A = NavigationAction::Kind;
  NavigationDecision d;
  switch (kind.kind) {
    case K::AppPage:
    case K::Download:
      d.allow = true;
      break;
    case K::Rejected:
      break;
    case K::GoogleSignIn:
      d.action.kind = A::StartGoogleSignIn;
      break;
    case K::External:
      if (user_gesture) {
        d.action.kind = A::OpenExternal;
        d.action.url = kind.url;
      } else {
        // Without a gesture, a page that navigates by itself cannot open an outside address or a
        // deep link.
        d.action.kind = A::CancelExternal;
      }
      break;
    case K::Checkout:
      // Unlike external addresses, checkout needs no gesture.
      d.action.kind = A::OpenCheckout;
      d.action.url = kind.url;
      break;
    case K::DeepLink:
      if (user_gesture) {
        d.action.kind = A::OpenDeepLink;
        d.action.item = kind.item;
        d.action.id = kind.id;
      } else {
        d.action.kind = A::CancelExternal;
      }
      break;
  }
  return d;
}

std::optional<SitePage> site_page_target(const url::Url& u, const url::Url& site_url) {
  if (!same_origin(u, site_url)) return std::nullopt;
  std::string_view path = u.path;
  SitePage page;
  if (path.starts_with("/papers/")) {
    page.kind = ItemKind::Papers;
    // 8 is the length of "/papers/", as 10 below is that of "/projects/".
    path.remove_prefix(8);
  } else if (path.starts_with("/projects/")) {
    page.kind = ItemKind::Projects;
    path.remove_prefix(10);
  } else {
    return std::nullopt;
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  // Fifteen digits stay far below the int64_t limit, so the number cannot overflow. "/papers/42/"
  // gives 42, while "/papers/42/edit" fails on the inner slash and "/papers/0" on the lower bound.
  if (path.empty() || path.size() > 15) return std::nullopt;
  for (char ch : path)
    if (ch < '0' || ch > '9') return std::nullopt;
  auto id = text::parse_i64_strict(path);
  if (!id || *id < 1) return std::nullopt;
  page.id = *id;
  return page;
}

}  // namespace mo::app
