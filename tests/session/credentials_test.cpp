// The session as the API client's credential source, against a token
// service on 127.0.0.1.
#include <gtest/gtest.h>

#include "core/api/curl_transport.h"
#include "core/session/credentials.h"
#include "session_fixture.h"
#include "support/http_fixture.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;

namespace {


// Checks what current_credentials and refresh_credentials hand out for given page cookies, clock
// time and token service reply. A test puts a session into the harness with page_stores, scripts
// the service where a reply is wanted, makes the call and compares the result, the published state
// and the number of requests. Expiry is judged by the harness clock, which tests advance by hand.
// The service is declared above the harness because the harness is built from its address.
class CredentialsTest : public ::testing::Test {
 protected:
  HttpFixture service;
  SessionHarness h{service.url("/"), mo::api::make_curl_transport()};

  void serve_fresh_token(const std::string& token) {
    service.reply(
        "/", 200,
        mo::json::to_compact(OrderedJson{{"AuthenticationResult", {{"AccessToken", token}}}}), {},
        "application/x-amz-json-1.1");
  }
  size_t requests() const { return service.requests("/").size(); }
};

}  // namespace

TEST_F(CredentialsTest, NoSessionIsSignedOut) {
  auto r = current_credentials(*h.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signed out");
  EXPECT_EQ(h.store->state(), SessionState::signed_out());

  // An access token without an exp claim: signed out, nothing asked.
  h.page_stores(kUser, make_jwt(OrderedJson{{"sub", "1"}}), std::nullopt, "refresh-1");
  EXPECT_EQ(current_credentials(*h.store).error(), "signed out");
  EXPECT_EQ(requests(), 0u);

  // A jar that cannot be read gives its own error instead of "signed out", so a caller can tell a
  // missing session from an unreadable one.
  h.jar->set_window_open(false);
  EXPECT_EQ(current_credentials(*h.store).error(), "cookie jar: the window is not open");
}

TEST_F(CredentialsTest, RenewsOnlyWithinTheMargin) {
  const std::string id = make_jwt(OrderedJson{{"name", "Ada"}});
  // Exactly 300 s left is still enough: the stored pair comes back and nothing is requested. At
  // 299 s the same call renews.
  const std::string at_300 = jwt_with_exp(kNow + 300);
  h.page_stores(kUser, at_300, id, "refresh-1");
  auto r = current_credentials(*h.store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Credentials{at_300, id}));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(h.store->state(), SessionState::signed_in("Ada"));

  const std::string fresh = jwt_with_exp(kNow + 3600);
  serve_fresh_token(fresh);
  h.clock->advance(std::chrono::seconds(1));  // 299 s left now
  auto renewed = current_credentials(*h.store);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->access_token, fresh);
  EXPECT_EQ(requests(), 1u);
  // The renewed token is also written back to the page's cookies, so the page and the program go
  // on with the same one.
  EXPECT_EQ(h.page_value(kUser, "accessToken"), fresh);
}

TEST_F(CredentialsTest, UnreachableServiceFallsBackUntilTheTokenExpires) {
  SessionHarness down{"http://127.0.0.1:" + std::to_string(closed_port()) + "/",
                      mo::api::make_curl_transport()};
  // 100 s is inside the 300 s margin, so the call tries to renew. The connection fails, but the
  // token is still valid and is handed out while the state shows the failure.
  const std::string access = jwt_with_exp(kNow + 100);
  down.page_stores(kUser, access, std::nullopt, "refresh-1");
  const std::string reason = "network error during refresh: could not connect";

  auto r = current_credentials(*down.store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->access_token, access);
  EXPECT_EQ(down.store->state(), SessionState::refresh_failing(reason));

  // With 0 s left the token no longer counts, and the reason of the failed refresh becomes the
  // error.
  down.clock->advance(std::chrono::seconds(100));  // expired now
  auto expired = current_credentials(*down.store);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), reason);
  EXPECT_EQ(down.store->state(), SessionState::refresh_failing(reason));
}

TEST_F(CredentialsTest, RejectedRefreshTokenIsSignedOut) {
  const std::string access = jwt_with_exp(kNow + 100);
  h.page_stores(kUser, access, std::nullopt, "dead");
  // A refusal by name is final, unlike a failed connection: the 100 s left on the access token do
  // not save the session.
  service.reply("/", 400, R"({"__type":"NotAuthorizedException"})");
  EXPECT_EQ(current_credentials(*h.store).error(), "signed out");
  EXPECT_EQ(h.store->state(), SessionState::signed_out());
  EXPECT_EQ(current_credentials(*h.store).error(), "signed out");
  EXPECT_EQ(requests(), 1u);  // the dead token is not sent twice
}

TEST_F(CredentialsTest, RefreshAfterARefusalNeverHandsBackTheRefusedTokens) {
  const std::string access = jwt_with_exp(kNow + 3600);
  h.page_stores(kUser, access, std::nullopt, "refresh-1");
  service.reply("/", 503, "<html>down</html>", {}, "text/html");
  // The second argument is the pair that was refused. The stored token has 3600 s left, yet the
  // service must be asked, and its 503 must come back as an error.
  auto r = refresh_credentials(*h.store, Credentials{access, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unexpected reply during refresh: status 503");
  EXPECT_EQ(requests(), 1u);
  // Plenty of time left, so the recorded failure does not show yet.
  EXPECT_EQ(h.store->state(), SessionState::signed_in(std::nullopt));

  // Another expiry makes another token string, so the comparison below can tell the new token from
  // the refused one.
  const std::string fresh = jwt_with_exp(kNow + 7200);
  serve_fresh_token(fresh);
  auto ok = refresh_credentials(*h.store, Credentials{access, std::nullopt});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->access_token, fresh);
}
