/*
 * Checks how a request path or a mo-app address turns into a page response, and how the policy
 * sent with a page is put together. The lookup test runs tables of paths through page_response on
 * a small set of made-up assets, then whole addresses through app_scheme_response. The other two
 * tests cover nonces: first on the compiled pages, where page and header have to agree, then on
 * with_response_policy alone, with a counter as the nonce source so that the exact text can be
 * compared.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "shell/context/app_context.h"
#include "shell/context/frontend_files.h"
#include "shell/context/frontend_tokens.h"
#include "shell/context/page_server.h"
#include "tests/shell/frontend_test_tables.h"

using namespace mo;
using namespace mo::shell;

namespace {

// The name is matched exactly, case included, and the first match wins. An absent header gives an
// empty string, which the lookup test reads as "no policy sent".
std::string header(const PageResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

const std::string kIndex = "<!doctype html><div id=\"root\"></div>";
// The placeholder is replaced when the page is served, so the body sent differs from this text
// after the opening quote of the nonce.
const std::string kLaunch =
    "<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">body{margin:0}</style>";

}  // namespace

TEST(PageServer, LookupChain) {
  // The font entries pass their length, 6, because their bytes include a NUL, where a plain
  // literal would end. "/assets/blob" has no extension, so its expected type can come only from
  // its first bytes. The second list holds raw bytes that do not decompress.
  mo::testing::TestFrontend t(
      {
          {"/index.html", kIndex},
          {"/launch.html", kLaunch},
          {"/docs/index.html", "<p>docs</p>"},
          {"/guide.html", "<p>guide</p>"},
          {"/assets/index-a1b2c3d4.js", "export{}"},
          {"/assets/index-a1b2c3d4.css", "body{}"},
          {"/licenses/README.txt", "fonts"},
          {"/assets/inter-latin-wght-normal-x.woff2", std::string("wOF2\0\1", 6)},
          {"/assets/blob", std::string("wOFF\0\0", 6)},
      },
      {{"/broken.html", "not brotli"}});
  const EmbeddedFrontend f = t.frontend();
  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* type;
  };
  const char* html = "text/html; charset=utf-8";
  // A path is tried without its query and fragment, and with a leading slash supplied.
  // "/launch#frag" becomes "/launch", which is no key, and is answered by "/launch.html"; "/docs"
  // is answered by "/docs/index.html". A path that leads to no entry gets the application page
  // with 200, not a 404.
  const Case cases[] = {
      {"/index.html", 200, kIndex, html},
      {"/launch.html", 200, "<style nonce=", html},  // nonce filled in, checked below
      {"/library", 200, kIndex, html},
      {"library", 200, kIndex, html},
      {"", 200, kIndex, html},
      {"/", 200, kIndex, html},
      {"/sync/settings/4", 200, kIndex, html},
      {"/Index.html", 200, kIndex, html},  // exact keys: falls back like any unknown path
      {"/LAUNCH.html", 200, kIndex, html},
      {"/launch.html?x=1#top", 200, "<style nonce=", html},
      {"/launch#frag", 200, "<style nonce=", html},
      {"launch", 200, "<style nonce=", html},
      {"/guide", 200, "<p>guide</p>", html},
      {"/docs", 200, "<p>docs</p>", html},
      {"/broken.html", 200, kIndex, html},  // an entry that does not read is absent
      {"/assets/index-a1b2c3d4.js", 200, "export{}", "text/javascript; charset=utf-8"},
      {"/assets/index-a1b2c3d4.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/licenses/README.txt", 200, "fonts", "text/plain; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-x.woff2?v=2", 200, std::string("wOF2\0\1", 6), "font/woff2"},
      {"/assets/blob", 200, std::string("wOFF\0\0", 6), "font/woff"},
  };
  for (const Case& c : cases) {
    PageResponse r = page_response(f, kContentSecurityPolicy, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // Only the start is compared, since the launch page goes on with a nonce that changes with
    // each response.
    EXPECT_TRUE(r.body.starts_with(c.body)) << c.path << ": " << r.body;
    // Only pages carry the policy.
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), !std::string_view(c.type).starts_with("text/html"))
        << c.path;
  }

  // Without the application page nothing else is served in its place.
  mo::testing::TestFrontend bare({{"/launch.html", kLaunch}});
  EXPECT_EQ(page_response(bare.frontend(), kContentSecurityPolicy, "/library").status, 404);
  // A frontend with no assets has nothing to fall back on, so even the exact name of the
  // application page is a 404.
  EXPECT_EQ(page_response(EmbeddedFrontend{}, kContentSecurityPolicy, "/index.html").status, 404);

  // The scheme answers for localhost only.
  struct Address {
    const char* address;
    int status;
  };
  // The host is compared without regard to case, but a port, a user name or a longer host name is
  // refused. An address with no path gets the application page, as the empty path does above.
  const Address addresses[] = {
      {"mo-app://localhost/index.html", 200}, {"mo-app://localhost/library", 200},
      {"mo-app://localhost", 200},            {"mo-app://LOCALHOST/launch.html", 200},
      {"mo-app://example.com/index.html", 404}, {"mo-app://localhost.evil/index.html", 404},
      {"mo-app://localhost:8080/index.html", 404}, {"mo-app://u@localhost/index.html", 404},
      {"mo-offline://localhost/index.html", 404}, {"not an address", 404},
  };
  for (const Address& a : addresses)
    EXPECT_EQ(app_scheme_response(f, kContentSecurityPolicy, a.address).status, a.status)
        << a.address;
}

TEST(PageServer, NonceIsFreshAndMatchesTheHeader) {
  // The program's own pages, as the build compiled them in.
  const EmbeddedFrontend f = compiled_frontend();
  // Each hash brings its own leading space, so the string fits straight after 'self' and adds
  // nothing when there are no hashes.
  std::string hashes;
  for (const HashSource& h : f.policy_hashes("/launch.html")) {
    // The policy expected below puts these hashes under script-src alone, so a style hash among
    // them would make that text wrong.
    ASSERT_EQ(h.kind, HashSource::Kind::Script);
    hashes += " " + std::string(h.source);
  }
  const std::regex nonce_in_page("<style nonce=\"([0-9]+)\"");
  const std::regex nonce_in_policy("style-src 'self' 'nonce-([0-9]+)';");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    PageResponse r = page_response(f, kContentSecurityPolicy, "/launch.html");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos);
    std::smatch page_match, policy_match;
    // Kept in a named string because the match results point into the text they were found in.
    const std::string policy = header(r, "Content-Security-Policy");
    ASSERT_TRUE(std::regex_search(r.body, page_match, nonce_in_page)) << r.body;
    ASSERT_TRUE(std::regex_search(policy, policy_match, nonce_in_policy)) << policy;
    EXPECT_EQ(page_match[1], policy_match[1]);
    seen.insert(page_match[1]);
    // Otherwise the golden policy, with the script hashes after 'self'.
    EXPECT_EQ(policy, "default-src 'self'; script-src 'self'" + hashes +
                          "; style-src 'self' 'nonce-" + page_match[1].str() +
                          "'; style-src-attr 'unsafe-inline'; font-src 'self'; img-src 'self' "
                          "mo-offline: data:; connect-src 'self' ipc:; object-src 'none'; "
                          "base-uri 'self'; form-action 'none'");
  }
  // A set drops duplicates, so two entries mean that the two responses carried different nonces.
  EXPECT_EQ(seen.size(), 2u);

  // The application page names the script hashes too, and gains no nonce.
  PageResponse index = page_response(f, kContentSecurityPolicy, "/library");
  // The hashes were collected for "/launch.html", so this also requires the application page to
  // list the same ones in the same order.
  EXPECT_EQ(header(index, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self'" + hashes +
                "; style-src 'self'; style-src-attr 'unsafe-inline'; font-src 'self'; img-src "
                "'self' mo-offline: data:; connect-src 'self' ipc:; object-src 'none'; base-uri "
                "'self'; form-action 'none'");
}

TEST(PageServer, EveryPlaceholderGetsItsOwnNonce) {
  // Two style elements and a script placeholder; a policy whose directives
  // lack 'self', or lack the directive altogether, gain it.
  const std::string p = std::string(kStyleNoncePlaceholder);
  const std::string html = "<style nonce=\"" + p + "\"></style><style nonce=\"" + p +
                           "\"></style><script nonce=\"" + std::string(kScriptNoncePlaceholder) +
                           "\"></script>";
  // The first call gives 42, so the numbers show the order in which nonces are drawn: 42 and 43
  // for the two styles, 44 for the script.
  uint64_t next = 41;
  auto counter = [&next] { return ++next; };
  const std::vector<HashSource> hashes = {{HashSource::Kind::Script, "'sha256-AAA='"},
                                          {HashSource::Kind::Style, "'sha256-BBB='"}};
  auto [page, policy] = with_response_policy(html, "default-src 'none'; style-src data:", hashes, counter);
  EXPECT_EQ(page,
            "<style nonce=\"42\"></style><style nonce=\"43\"></style><script nonce=\"44\"></script>");
  // The existing style-src keeps data: and gains 'self', then its nonces, then its hash. The
  // missing script-src is added at the end, starting from 'self' and not from the 'none' of
  // default-src.
  EXPECT_EQ(policy,
            "default-src 'none'; style-src data: 'self' 'nonce-42' 'nonce-43' 'sha256-BBB='; "
            "script-src 'self' 'nonce-44' 'sha256-AAA='");
  // Nothing to add: the policy stays as it was.
  auto [same, unchanged] = with_response_policy("<p>", kContentSecurityPolicy, {}, counter);
  EXPECT_EQ(unchanged, kContentSecurityPolicy);
}
