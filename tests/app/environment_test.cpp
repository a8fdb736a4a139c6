#include <gtest/gtest.h>

#include "core/app/environment.h"
#include "core/app/environment_constants.h"

using namespace mo;
using namespace mo::app;

namespace {

using K = UrlKind::Kind;

const char* kind_name(K k) {
  switch (k) {
    case K::AppPage: return "AppPage";
    case K::GoogleSignIn: return "GoogleSignIn";
    case K::External: return "External";
    case K::Checkout: return "Checkout";
    case K::Download: return "Download";
    case K::DeepLink: return "DeepLink";
    case K::Rejected: return "Rejected";
  }
  return "?";
}

url::Url u(std::string_view text) {
  auto p = url::parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(url::Url{});
}

}  // namespace

TEST(Environment, ProductionAndTestMockValues) {
  Environment prod = production_environment();
  EXPECT_EQ(prod.mode, EnvironmentKind::Production);
  EXPECT_EQ(static_cast<uint8_t>(prod.mode), 0);
  EXPECT_EQ(prod.site_url.scheme, "https");
  EXPECT_EQ(prod.api_url.scheme, "https");
  EXPECT_NE(prod.site_url.host, prod.api_url.host);
  EXPECT_FALSE(prod.sign_in_host.empty());
  EXPECT_EQ(prod.sign_in_host.find('/'), std::string::npos);
  EXPECT_EQ(prod.storage_buckets, (std::vector<std::string>{"morsella-papers", "morsella-project-files"}));
  EXPECT_EQ(prod.loopback_ports, (std::array<uint16_t, 3>{47821, 47822, 47823}));

  Environment mock = test_mock_environment("http://127.0.0.1:5555/");
  EXPECT_EQ(static_cast<uint8_t>(mock.mode), 2);
  EXPECT_EQ(mock.site_url.to_string(), "http://127.0.0.1:5555/");
  EXPECT_EQ(mock.api_url.to_string(), "http://127.0.0.1:5555/api");
  EXPECT_EQ(mock.storage_buckets, prod.storage_buckets);

  EXPECT_EQ(join_site_path(prod, "/download").to_string(), "https://www.morsella.app/download");
  EXPECT_EQ(join_site_path(mock, "/papers/3").to_string(), "http://127.0.0.1:5555/papers/3");
}

TEST(Environment, SameOrigin) {
  EXPECT_TRUE(same_origin(u("https://a.example/x"), u("https://a.example:443/y?q")));
  EXPECT_TRUE(same_origin(u("https://A.example/"), u("https://a.example/")));
  EXPECT_FALSE(same_origin(u("https://a.example/"), u("http://a.example/")));
  EXPECT_FALSE(same_origin(u("https://a.example/"), u("https://a.example:8443/")));
  EXPECT_FALSE(same_origin(u("https://a.example/"), u("https://b.example/")));
  EXPECT_TRUE(same_origin(u("http://127.0.0.1:80/"), u("http://127.0.0.1/")));
  // Two addresses without a host are of one origin when the rest agrees.
  EXPECT_TRUE(same_origin(u("mo-app:one"), u("mo-app:two")));
}

TEST(Environment, ClassifiesAddresses) {
  const Environment env = production_environment();
  const std::string s3 = "https://morsella-papers.s3.us-east-1.amazonaws.com/p/1.pdf";
  const std::string id128(128, 'a');
  struct Case {
    std::string url;
    K kind;
    std::string id = "";  // DeepLink id
    ItemKind item = ItemKind::Papers;
  };
  const std::vector<Case> cases = {
      // the site itself
      {"https://www.morsella.app/", K::AppPage},
      {"https://www.morsella.app/projects/12?tab=files#notes", K::AppPage},
      {"https://www.morsella.app:443/papers/1", K::AppPage},
      {"https://www.morsella.app:8443/papers/1", K::External},
      {"https://www.morsella.app:0/papers/1", K::Rejected},  // port 0 is not the site's own
      {"https://www.morsella.app%3a0/", K::Rejected},
      {"http://www.morsella.app/", K::External},
      {"https://user@www.morsella.app/", K::External},
      {"https://user:secret@www.morsella.app/papers/1", K::External},
      {"https://www.morsella.app@evil.example/", K::External},
      // the download path on the site and on the API host
      {"https://www.morsella.app/environment/download", K::Download},
      {"https://www.morsella.app/environment/download/", K::AppPage},
      {"https://api.morsella.app/environment/download", K::Download},
      {"https://api.morsella.app/v1/environment/download?x=1", K::Download},
      {"https://api.morsella.app/environment/download/", K::External},
      {"https://api.morsella.app/papers/1", K::External},
      // hosted sign-in
      {"https://auth.morsella.app/oauth2/authorize?identity_provider=Google&client_id=c", K::GoogleSignIn},
      {"https://AUTH.morsella.app/oauth2/authorize?x=1&identity_provider=google", K::GoogleSignIn},
      {"https://auth.morsella.app/oauth2/authorize?identity_provider=Facebook", K::AppPage},
      {"https://auth.morsella.app/oauth2/authorize?Identity_Provider=Google", K::AppPage},
      {"https://auth.morsella.app/login", K::AppPage},
      // special hosts count only over https
      {"http://auth.morsella.app/oauth2/authorize?identity_provider=Google", K::External},
      {"https://checkout.stripe.com/c/pay/cs_1", K::Checkout},
      {"https://billing.stripe.com/p/session/1", K::Checkout},
      {"http://checkout.stripe.com/c/pay/cs_1", K::External},
      {"https://www.youtube-nocookie.com/embed/abc", K::AppPage},
      {"https://www.youtube-nocookie.com/watch?v=abc", K::External},
      {"https://openrouter.ai/chat", K::AppPage},
      {"http://openrouter.ai/chat", K::External},
      // pre-signed storage downloads
      {s3 + "?X-Amz-Credential=c&X-Amz-Signature=abc", K::Download},
      {s3 + "?x-amz-signature=abc", K::Download},
      {s3 + "?X-Amz-Credential=c", K::External},
      {s3 + "?X-Amz-Signature=", K::External},
      {"https://s3.amazonaws.com/morsella-project-files/a/b?AWSAccessKeyId=k&Signature=s", K::Download},
      {"https://s3.amazonaws.com/morsella-project-files/a/b?AWSAccessKeyId=k", K::External},
      {"https://s3.amazonaws.com/other-bucket/a?X-Amz-Signature=abc", K::External},
      {"https://morsella-papers.example.com/p?X-Amz-Signature=abc", K::External},
      {"http://morsella-papers.s3.amazonaws.com/p?X-Amz-Signature=abc", K::External},
      {"https://example.com/", K::External},
      // other schemes
      {"mo-app://localhost/index.html#/library", K::AppPage},
      {"mo-app://elsewhere/index.html", K::Rejected},
      {"blob:https://www.morsella.app/5f0c-11aa", K::Download},
      {"blob:https://example.com/5f0c-11aa", K::Rejected},
      {"ftp://www.morsella.app/", K::Rejected},
      {"javascript:alert(1)", K::Rejected},
      {"http:///no-host", K::Rejected},
      {"not a url", K::Rejected},
      // deep links
      {"morsella://papers/2301.00001", K::DeepLink, "2301.00001"},
      {"morsella://PROJECTS/42", K::DeepLink, "42", ItemKind::Projects},
      {"morsella://projects/PROJECTS/42", K::Rejected},
      {"morsella://projects/PROJECTS/", K::DeepLink, "PROJECTS", ItemKind::Projects},
      {"morsella://papers/abc_1-2/?from=mail#top", K::DeepLink, "abc_1-2"},
      {"morsella://papers/" + id128, K::DeepLink, id128},
      {"morsella://papers/" + id128 + "a", K::Rejected},
      {"morsella://papers/1..2", K::Rejected},
      {"morsella://papers/..", K::Rejected},
      {"morsella://papers/", K::Rejected},
      {"morsella://papers", K::Rejected},
      {"morsella://papers:8080/42", K::Rejected},
      {"morsella://papers:0/42", K::Rejected},
      {"morsella://me@papers/42", K::Rejected},
      {"morsella://papers/.42", K::Rejected},
      {"morsella://papers/a%2Fb", K::Rejected},
      {"morsella://notes/42", K::Rejected},
      {"morsella:papers/42", K::Rejected},
  };
  for (const auto& c : cases) {
    UrlKind got = classify_url(c.url, env);
    EXPECT_STREQ(kind_name(got.kind), kind_name(c.kind)) << c.url;
    if (got.kind != c.kind) continue;
    if (c.kind == K::DeepLink) {
      EXPECT_EQ(got.id, c.id) << c.url;
      EXPECT_EQ(got.item, c.item) << c.url;
    }
    if (c.kind == K::External || c.kind == K::Checkout || c.kind == K::Download) {
      EXPECT_FALSE(got.url.scheme.empty()) << c.url;
    }
  }
}

TEST(Environment, TestMockSiteIsPlainHttpOnLoopback) {
  Environment env = test_mock_environment("http://127.0.0.1:40123/");
  EXPECT_EQ(classify_url("http://127.0.0.1:40123/cookies", env).kind, K::AppPage);
  EXPECT_EQ(classify_url("http://127.0.0.1:40124/", env).kind, K::External);
  EXPECT_EQ(classify_url("http://127.0.0.1:40123/api/environment/download", env).kind, K::Download);
  EXPECT_EQ(classify_url("blob:http://127.0.0.1:40123/abc", env).kind, K::Download);
}

TEST(Environment, NavigationDecisions) {
  using A = NavigationAction::Kind;
  auto ext = UrlKind::external(u("https://example.com/x"));
  auto co = UrlKind::checkout(u("https://checkout.stripe.com/c"));
  auto dl = UrlKind::download(u("https://www.morsella.app/environment/download"));
  auto deep = UrlKind::deep_link(ItemKind::Projects, "42");
  struct Case {
    UrlKind kind;
    bool gesture;
    A action;
    bool allow;
  };
  const std::vector<Case> cases = {
      {UrlKind::app_page(), false, A::None, true},
      {dl, false, A::None, true},
      {UrlKind::rejected(), true, A::None, false},
      {UrlKind::google_sign_in(), false, A::StartGoogleSignIn, false},
      {ext, true, A::OpenExternal, false},
      {ext, false, A::CancelExternal, false},
      {co, false, A::OpenCheckout, false},
      {co, true, A::OpenCheckout, false},
      {deep, true, A::OpenDeepLink, false},
      {deep, false, A::CancelExternal, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto d = navigation_decision(cases[i].kind, cases[i].gesture);
    EXPECT_EQ(d.action.kind, cases[i].action) << "case " << i;
    EXPECT_EQ(d.allow, cases[i].allow) << "case " << i;
  }
  EXPECT_EQ(navigation_decision(ext, true).action.url.to_string(), "https://example.com/x");
  EXPECT_EQ(navigation_decision(co, false).action.url.host, "checkout.stripe.com");
  auto open = navigation_decision(deep, true).action;
  EXPECT_EQ(open.item, ItemKind::Projects);
  EXPECT_EQ(open.id, "42");
}

TEST(Environment, SitePageTargets) {
  const url::Url site = production_environment().site_url;
  struct Case {
    std::string url;
    std::optional<SitePage> page;
  };
  const std::vector<Case> cases = {
      {"https://www.morsella.app/papers/12", SitePage{ItemKind::Papers, 12}},
      {"https://www.morsella.app/papers/12/", SitePage{ItemKind::Papers, 12}},
      {"https://www.morsella.app/projects/7?tab=files#n", SitePage{ItemKind::Projects, 7}},
      {"https://www.morsella.app/papers/999999999999999", SitePage{ItemKind::Papers, 999999999999999}},
      {"https://www.morsella.app/papers/1234567890123456", std::nullopt},
      {"https://www.morsella.app/papers/0", std::nullopt},
      {"https://www.morsella.app/papers/12a", std::nullopt},
      {"https://www.morsella.app/papers/+12", std::nullopt},
      {"https://www.morsella.app/papers/12/figures", std::nullopt},
      {"https://www.morsella.app/papers/12//", std::nullopt},
      {"https://www.morsella.app/papers/", std::nullopt},
      {"https://www.morsella.app/notes/12", std::nullopt},
      {"https://example.com/papers/12", std::nullopt},
      {"http://www.morsella.app/papers/12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site_page_target(u(c.url), site), c.page) << c.url;
}
