// Absolute URL parsing over GLib's GUri, with the host lower-cased and a
// scheme's default port dropped, as web browsers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mo::url {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // empty when absent
  std::string host;      // lower-cased ASCII; IPv6 without brackets; empty when absent
  std::optional<uint16_t> port;  // explicit and not the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const { return !host.empty(); }
  // The port in use: explicit, else the scheme's default (0 when unknown).
  uint16_t effective_port() const;
  // scheme://[userinfo@]host[:port]path[?query][#fragment]
  std::string to_string() const;
  // scheme://host[:port]path — no user info, query or fragment (safe to log).
  std::string redacted() const;
  bool operator==(const Url&) const = default;
};

// nullopt when the text is not an absolute URL, or names a host no URL may
// hold or the port 0. parse(u.to_string()) gives u back for every parsed u.
std::optional<Url> parse(std::string_view text);
// Resolves a reference (e.g. a Location header) against a base URL.
std::optional<Url> resolve(const Url& base, std::string_view reference);

uint16_t default_port(std::string_view scheme);
// The ASCII serialization of the URL's origin: scheme://host, then :port
// only when the port is not the scheme's default; no trailing slash.
std::string ascii_origin(const Url& u);
// localhost (any case), 127.x.y.z, or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace mo::url
