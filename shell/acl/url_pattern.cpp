/*
 * Decides whether a page address fits a capability's pattern. UrlPattern::parse splits the pattern
 * once; matches then compares scheme, host and port exactly and leaves the path to glob_match,
 * which label checks use too.
 */
#include "shell/acl/url_pattern.h"


namespace mo::shell {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point per star: linear in practice and
  // never exponential.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The latest star takes one more character and matching restarts behind it. With "*b" on
      // "abb", the first b ends the pattern too early, so resume moves from 1 to 2 and the last b
      // matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto u = url::parse(text);
  if (!u || !u->has_host() || !u->userinfo.empty() || u->query || u->fragment) return std::nullopt;
  if (u->scheme.find('*') != std::string::npos || u->host.find('*') != std::string::npos)
    return std::nullopt;
  UrlPattern p;
  p.text = std::string(text);
  p.scheme = u->scheme;
  p.host = u->host;
  p.port = u->effective_port();
  // An empty path becomes "/", as in matches, so such a pattern covers the root page only.
  p.path_glob = u->path.empty() ? "/" : u->path;
  return p;
}

bool UrlPattern::matches(const url::Url& page) const {
  if (!page.userinfo.empty()) return false;
  if (page.scheme != scheme || page.host != host || page.effective_port() != port) return false;
  return glob_match(path_glob, page.path.empty() ? std::string_view("/") : page.path);
}

}  // namespace mo::shell
