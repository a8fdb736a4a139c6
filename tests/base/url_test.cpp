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
