/*
 * Turns a request into a complete response from the embedded files. app_scheme_response checks the
 * address and passes its path to page_response, which tries candidate keys in turn and takes the
 * first that the frontend can deliver. An HTML body then goes through with_response_policy, which
 * writes nonces into the page and the same nonces into the policy text, so the two must be sent
 * together. Nothing is kept between calls, and the nonce source is a parameter, so a caller can
 * supply its own numbers.
 */
#include "shell/context/page_server.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/base/crypto.h"
#include "core/base/url.h"
#include "shell/context/frontend_tokens.h"

namespace mo::shell {

namespace {

std::string_view extension_of(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/a.b/c" has its dot at 2 and its slash
  // at 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// By extension for what the pages are made of; by the first bytes for the rest.
std::string content_type(std::string_view path, std::string_view body) {
  struct Known {
    std::string_view ext, type;
  };
  static constexpr Known kKnown[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  std::string_view ext = extension_of(path);
  for (const Known& k : kKnown)
    if (ext == k.ext) return std::string(k.type);
  struct Magic {
    std::string_view prefix, type;
  };
  // The "font/ttf" prefix gives its length because a string_view built from the bare literal would
  // stop at the leading zero byte, and the resulting empty prefix would match any body.
  static constexpr Magic kMagic[] = {
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {std::string_view("\0\1\0\0", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
  };
  for (const Magic& m : kMagic)
    if (body.starts_with(m.prefix)) return std::string(m.type);
  return "application/octet-stream";
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    std::string_view part = text.substr(from, at == std::string_view::npos ? at : at - from);
    // Empty parts are dropped, so doubled separators and a trailing ";" leave no empty words or
    // directives.
    if (!part.empty()) out.emplace_back(part);
    if (at == std::string_view::npos) break;
    from = at + sep.size();
  }
  return out;
}

// Replaces each occurrence of `placeholder` by its own nonce; returns the
// "'nonce-…'" sources in page order.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder,
                                     const NonceSource& nonce) {
  std::vector<std::string> sources;
  size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    std::string n = std::to_string(nonce());
    html.replace(at, placeholder.size(), n);
    // The search goes on after the inserted digits, so replaced text is not scanned again.
    at += n.size();
    sources.push_back("'nonce-" + n + "'");
  }
  return sources;
}

}  // namespace

uint64_t random_nonce() {
  std::string bytes = crypto::random_bytes(sizeof(uint64_t));
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

std::pair<std::string, std::string> with_response_policy(std::string html, std::string_view policy,
                                                         const std::vector<HashSource>& hashes,
                                                         const NonceSource& nonce) {
  std::vector<std::string> style_extra = fill_nonces(html, kStyleNoncePlaceholder, nonce);
  std::vector<std::string> script_extra = fill_nonces(html, kScriptNoncePlaceholder, nonce);
  for (const HashSource& h : hashes)
    (h.kind == HashSource::Kind::Script ? script_extra : style_extra).emplace_back(h.source);

  std::vector<std::vector<std::string>> directives;
  for (const std::string& d : split(policy, ";")) {
    auto words = split(d, " ");
    // Keeping only directives that have a word lets extend read d[0] and search from begin() + 1.
    if (!words.empty()) directives.push_back(std::move(words));
  }
  // With the policy "default-src 'none'" and one style nonce 42, the result is "default-src
  // 'none'; style-src 'self' 'nonce-42'"; script-src is not added when it has no extra sources.
  auto extend = [&](std::string_view name, const std::vector<std::string>& extra) {
    if (extra.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const auto& d) { return d[0] == name; });
    if (it == directives.end()) {
      directives.push_back({std::string(name)});
      // push_back may have moved the vector's storage, so the iterator is taken anew.
      it = std::prev(directives.end());
    }
    if (std::find(it->begin() + 1, it->end(), "'self'") == it->end()) it->push_back("'self'");
    it->insert(it->end(), extra.begin(), extra.end());
  };
  extend("style-src", style_extra);
  extend("script-src", script_extra);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (size_t i = 0; i < d.size(); ++i) out += (i ? " " : "") + d[i];
  }
  return {std::move(html), std::move(out)};
}

PageResponse page_response(const EmbeddedFrontend& frontend, std::string_view policy,
                           std::string_view request_path, const NonceSource& nonce) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string base = path.starts_with('/') ? std::string(path) : "/" + std::string(path);

  // For "/" the keys are "/", "/.html", "//index.html" and "/index.html", so the last one can
  // still supply the index page; an unknown path such as "/x" ends there too, with status 200.
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> body = frontend.get(key);
    if (!body) continue;
    PageResponse r;
    r.status = 200;
    // The type is worked out from the key that matched, not from the request, and before body is
    // moved from below.
    r.content_type = content_type(key, *body);
    if (extension_of(key) == "html") {
      auto [page, csp] =
          with_response_policy(std::move(*body), policy, frontend.policy_hashes(key), nonce);
      r.body = std::move(page);
      r.headers.emplace_back("Content-Security-Policy", std::move(csp));
    } else {
      r.body = std::move(*body);
    }
    return r;
  }
  return PageResponse{};
}

PageResponse app_scheme_response(const EmbeddedFrontend& frontend, std::string_view policy,
                                 std::string_view address, const NonceSource& nonce) {
  auto u = url::parse(address);
  // A port or user information in the address is refused as well, with the default 404.
  if (!u || u->scheme != kAppScheme || u->host != kAppHost || u->port || !u->userinfo.empty())
    return PageResponse{};
  return page_response(frontend, policy, u->path, nonce);
}

}  // namespace mo::shell
