// The API client taking its tokens from the session: a refused token is
// renewed once, and requests near expiry share one renewal.
#include <gtest/gtest.h>

#include <future>

#include "core/api/client.h"
#include "core/api/curl_transport.h"
#include "core/session/credentials.h"
#include "session_fixture.h"
#include "support/http_fixture.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;

namespace {


// Joins two local HTTP servers, one for the API and one for token renewal, with a client whose
// credentials come from the harness's store. Each server records its own requests, so renewals can
// be counted apart from API calls.
class SessionWithApiClient : public ::testing::Test {
 protected:
  HttpFixture api_server;
  HttpFixture token_service;
  // Must stay below token_service: members are built in declaration order, and this initializer
  // asks that fixture for its URL.
  SessionHarness h{token_service.url("/"), mo::api::make_curl_transport()};
  std::shared_ptr<mo::api::ApiClient> client;

  void SetUp() override {
    mo::api::ApiSettings settings;
    settings.request_spacing = mo::Millis(0);
    client = std::make_shared<mo::api::ApiClient>(
        api_server.base_url(), settings, std::make_shared<SessionCredentialSource>(h.store),
        h.clock, mo::api::make_curl_transport());
  }
  // The answer carries an access token and nothing else, so a renewal here brings no new refresh
  // token.
  void serve_token(const std::string& token) {
    token_service.reply(
        "/", 200,
        mo::json::to_compact(OrderedJson{{"AuthenticationResult", {{"AccessToken", token}}}}));
  }
  // One entry per recorded request, so comparing the whole list checks how often a path was asked
  // for as well as the tokens sent.
  std::vector<std::string> bearers(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : api_server.requests(path)) out.push_back(r.header("Authorization"));
    return out;
  }
};

mo::api::ApiRequest get(std::string path) {
  mo::api::ApiRequest r;
  r.path = std::move(path);
  return r;
}

}  // namespace

TEST_F(SessionWithApiClient, RefusedTokenIsRenewedOnceAndTheRequestRepeated) {
  const std::string old_token = jwt_with_exp(kNow + 3600);
  const std::string new_token = jwt_with_exp(kNow + 7200);
  // The old token expires 3600 seconds after kNow, far beyond the 300-second freshness margin, so
  // the 401 is what sets off the renewal.
  h.page_stores(kUser, old_token, std::nullopt, "refresh-1");
  serve_token(new_token);
  api_server.replies("/papers/1",
                     {{401, "", {}, "text/plain"}, {200, "{}", {}, "application/json"}});

  auto r = mo::api::api_send(*client, get("/papers/1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(bearers("/papers/1"),
            (std::vector<std::string>{"Bearer " + old_token, "Bearer " + new_token}));
  EXPECT_EQ(token_service.requests("/").size(), 1u);
  EXPECT_EQ(h.page_value(kUser, "accessToken"), new_token);
}

TEST_F(SessionWithApiClient, RequestsNearExpiryShareOneRenewal) {
  const std::string new_token = jwt_with_exp(kNow + 3600);
  // With 100 seconds left the token is already under the 300-second margin, so both requests need
  // a new one before they are sent.
  h.page_stores(kUser, jwt_with_exp(kNow + 100), std::nullopt, "refresh-1");
  serve_token(new_token);
  api_server.reply("/papers/1", 200, "{}");
  api_server.reply("/papers/2", 200, "{}");

  // The async policy gives each request its own thread; a deferred one would run only inside
  // get(), one after the other.
  auto a =
      std::async(std::launch::async, [&] { return mo::api::api_send(*client, get("/papers/1")); });
  auto b =
      std::async(std::launch::async, [&] { return mo::api::api_send(*client, get("/papers/2")); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Whether the second joined the first one's renewal or found its result
  // in the page, only one renewal was asked for.
  EXPECT_EQ(token_service.requests("/").size(), 1u);
  EXPECT_EQ(bearers("/papers/1"), std::vector<std::string>{"Bearer " + new_token});
  EXPECT_EQ(bearers("/papers/2"), std::vector<std::string>{"Bearer " + new_token});
}

TEST_F(SessionWithApiClient, SignedOutSessionSendsNothing) {
  auto r = mo::api::api_send(*client, get("/papers/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), mo::api::ApiError::no_credentials("signed out").display());
  EXPECT_TRUE(api_server.requests().empty());
}
