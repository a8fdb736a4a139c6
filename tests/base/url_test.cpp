#include <gtest/gtest.h>

#include "core/base/url.h"

using namespace mo::url;

TEST(Url, ParsesAndNormalises) {
  auto u = parse("HTTPS://User:pw@Example.COM:443/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, std::nullopt);
  EXPECT_EQ(u->userinfo, "User:pw");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, std::optional<std::string>("x=1"));
  EXPECT_EQ(u->redacted(), "https://example.com/a/b");
  auto p = parse("http://h:8080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, std::optional<uint16_t>(8080));
  EXPECT_EQ(p->to_string(), "http://h:8080/");
  EXPECT_FALSE(parse("not a url"));
  EXPECT_FALSE(parse("/relative/only"));
  EXPECT_EQ(parse("http://[::1]:9/x")->host, "::1");
  for (auto bad : {"https://bad host/", "https://a<b/", "https://a%20b/", "https://a\\b/x"})
    EXPECT_FALSE(parse(bad)) << bad;
}

// The text of a parsed URL must mean what was parsed: each case is an input
// that once printed as another address, or was taken for one it is not.
TEST(Url, PrintedTextParsesBackToTheSameUrl) {
  // A path starting with "//" without a host keeps an empty authority in
  // front, so its first segment never becomes a host.
  for (auto text : {"foo:////evil.example/x", "http:////evil.example/x", "foo://u@//x",
                    "foo://:8080//x"}) {
    SCOPED_TRACE(text);
    auto u = parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, "");
    EXPECT_EQ(parse(u->to_string()), u);
  }
  // Hosts that percent-decode to what no host may hold are refused, as are
  // port 0 and hosts with a colon that are not IPv6 literals.
  for (auto text : {"https://a%3ab/", "https://a%7bb/", "https://a%25b/", "https://%22x/",
                    "https://site.example:0/", "https://[::1]:0/", "https://a:b:c/"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  // Everything else parsed prints as itself in meaning.
  for (auto text : {"https://User:pw@Example.COM:443/a/b?x=1#f", "http://h:8080", "https://h?q",
                    "https://[::1]:9/x", "https://a%41b/", "https://xn--bcher-kva.de/",
                    "https://h/a b", "foo:", "foo:x:y", "foo://h", "mailto:a@b",
                    "https://a!b.example/p?q#f#g", "https://h:/", "morsella://papers/2301.00001",
                    "foo:/x", "foo:///x"}) {
    SCOPED_TRACE(text);
    auto u = parse(text);
    ASSERT_TRUE(u);
    EXPECT_EQ(parse(u->to_string()), u);
  }
}

TEST(Url, ResolvesReferences) {
  auto base = *parse("https://a.example/dir/file?q");
  EXPECT_EQ(resolve(base, "other")->to_string(), "https://a.example/dir/other");
  EXPECT_EQ(resolve(base, "/root")->to_string(), "https://a.example/root");
  EXPECT_EQ(resolve(base, "//b.example/x")->to_string(), "https://b.example/x");
  EXPECT_EQ(resolve(base, "http://c.example:81/")->to_string(), "http://c.example:81/");
}

TEST(Url, LoopbackHosts) {
  for (auto h : {"localhost", "LOCALHOST", "127.0.0.1", "127.0.0.5", "127.255.255.255", "::1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (auto h : {"128.0.0.1", "127.0.0", "127.0.0.1.5", "example.com", "localhost.example", "127.0.0.256", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}
