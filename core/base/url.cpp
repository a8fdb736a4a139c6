#include "core/base/url.h"

#include <arpa/inet.h>
#include <glib.h>

#include <fmt/format.h>

#include "core/base/text.h"

namespace mo::url {

namespace {

// A host as it can stand in a URL once GLib has percent-decoded it: an IPv6
// literal (GLib drops the brackets), or a name of ASCII letters, digits and
// the few marks a host may hold. Anything else ("%3A", "%7B", a decoded
// space or slash) would print as a different address than the one parsed.
bool acceptable_host(std::string_view h) {
  if (h.find(':') != std::string_view::npos) {
    in6_addr addr;
    return ::inet_pton(AF_INET6, std::string(h).c_str(), &addr) == 1;
  }
  for (unsigned char c : h) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<Url> from_guri(GUri* u) {
  Url out;
  const char* scheme = g_uri_get_scheme(u);
  if (!scheme) return std::nullopt;
  out.scheme = text::ascii_lower(scheme);
  if (const char* ui = g_uri_get_userinfo(u)) out.userinfo = ui;
  if (const char* h = g_uri_get_host(u)) out.host = text::ascii_lower(h);
  if (!acceptable_host(out.host)) return std::nullopt;
  int port = g_uri_get_port(u);
  // Port 0 is no port anyone listens on; taking it for "absent" would make
  // "https://site:0/" the site's own origin.
  if (port == 0) return std::nullopt;
  if (port > 0 && port <= 65535 && static_cast<uint16_t>(port) != default_port(out.scheme))
    out.port = static_cast<uint16_t>(port);
  out.path = g_uri_get_path(u);
  // GLib gives these schemes the path "/" for an empty one, but only before
  // it removes dot segments ("https:." ends up empty); reading the printed
  // text back must not find a different path.
  const bool slash_when_empty = out.scheme == "http" || out.scheme == "https" ||
                                out.scheme == "ws" || out.scheme == "wss";
  if (out.path.empty() && slash_when_empty) out.path = "/";
  if (const char* q = g_uri_get_query(u)) out.query = q;
  if (const char* f = g_uri_get_fragment(u)) out.fragment = f;
  return out;
}

constexpr GUriFlags kFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE);

}  // namespace

uint16_t default_port(std::string_view scheme) {
  // The schemes whose default port GLib fills in for an absent one.
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string ascii_origin(const Url& u) {
  std::string out = u.scheme + "://";
  out += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port) out += fmt::format(":{}", *u.port);
  return out;
}

uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::to_string() const {
  std::string out = scheme + ":";
  // A path that starts with "//" needs an authority, even an empty one,
  // before it: otherwise its first segment would read back as a host.
  if (has_host() || !userinfo.empty() || port || path.starts_with("//")) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::redacted() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  return out;
}

namespace {

// The parsed URI, or null; GLib's error is not needed, so it is dropped.
GUri* parse_guri(GUri* base, const std::string& text) {
  GError* err = nullptr;
  GUri* u = base ? g_uri_parse_relative(base, text.c_str(), kFlags, &err)
                 : g_uri_parse(text.c_str(), kFlags, &err);
  if (err) g_error_free(err);
  return u;
}

std::optional<Url> take(GUri* u) {
  if (!u) return std::nullopt;
  auto out = from_guri(u);
  g_uri_unref(u);
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view text) { return take(parse_guri(nullptr, std::string(text))); }

std::optional<Url> resolve(const Url& base, std::string_view reference) {
  GUri* b = parse_guri(nullptr, base.to_string());
  if (!b) return std::nullopt;
  auto out = take(parse_guri(b, std::string(reference)));
  g_uri_unref(b);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (text::iequals_ascii(host, "localhost")) return true;
  if (host == "::1" || host == "[::1]") return true;
  // Dotted IPv4 with first octet 127.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto part = host.substr(i, j - i);
    auto v = text::parse_u64_strict(part);
    if (part.empty() || part.front() == '+' || !v || *v > 255) return false;
    if (parts == 0) first = static_cast<int>(*v);
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == 127;
}

}  // namespace mo::url
