// Renewing tokens at a token service on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/api/curl_transport.h"
#include "core/session/refresh.h"
#include "session_fixture.h"
#include "support/http_fixture.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;
using namespace std::chrono_literals;

namespace {


// Drives refresh_tokens against a local HTTP service, with a fake cookie jar in the page's place
// and a manual clock set to kNow. A typical test stores a session in the jar, scripts the
// service's reply and calls refresh_tokens with the access token the caller holds. It then checks
// the returned result, the cookies, and the failure and rejected-token notes kept on the store.
// load_session_state is called after the refresh because it derives the visible state from those
// cookies and notes. Two tests also hold replies back, so that callers overlap on one refresh
// flight.
std::string auth_reply(const OrderedJson& result) {
  return mo::json::to_compact(OrderedJson{{"AuthenticationResult", result}});
}

// The service must be declared before the harness: members are built in order, and h takes its
// token URL from service.url. GoogleTest builds a new fixture for each test, so request counts
// start at zero.
class TokenRefresh : public ::testing::Test {
 protected:
  HttpFixture service;
  SessionHarness h{service.url("/"), mo::api::make_curl_transport()};

  // The page's session whose access token has `left` seconds to go.
  std::string page_session(int64_t left, std::optional<std::string> refresh = "refresh-1") {
    // With left = 100 the token expires at 1'700'000'100 and was issued at 1'699'997'000, so its
    // age does not change with the time left.
    std::string access = jwt_with_exp(kNow + left, kNow - 3000);
    // Passing nullopt as the refresh token leaves that cookie out, which gives a session that
    // cannot be renewed.
    h.page_stores(kUser, access, make_jwt(OrderedJson{{"email", kUser}}), std::move(refresh));
    return access;
  }
  // Counts requests as they are received, including one whose handler has not answered yet; the
  // concurrency test relies on this.
  size_t requests() const { return service.requests("/").size(); }
};

}  // namespace

TEST_F(TokenRefresh, ExchangesTheRefreshTokenAndStoresTheNewTokens) {
  // The slash, space and plus check the way from cookie to request: the value is encoded in the
  // jar but must reach the JSON body decoded.
  const std::string stale = page_session(100, "refresh/1 +");
  const std::string fresh = jwt_with_exp(kNow + 3600, kNow);
  const std::string id = make_jwt(OrderedJson{{"email", "new@example.org"}});
  service.reply("/", 200,
                auth_reply({{"AccessToken", fresh},
                            {"IdToken", id},
                            {"RefreshToken", "refresh-2"},
                            {"ExpiresIn", 3600},
                            {"TokenType", "Bearer"}}),
                {}, "application/x-amz-json-1.1");
  // Stands for an earlier failed attempt; the successful exchange has to clear it.
  h.store->set_refresh_failure("network error during refresh: timed out");

  auto r = refresh_tokens(*h.store, stale);
  ASSERT_TRUE(r) << r.error().display();
  // The result carries the access and ID tokens only. The new refresh token is checked through its
  // cookie.
  EXPECT_EQ(*r, (Credentials{fresh, id}));

  auto sent = service.requests("/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(sent[0].header("X-Amz-Target"), "AWSCognitoIdentityProviderService.InitiateAuth");
  // The body is compared as text, so member order and compact form count too. The client id comes
  // from the harness settings.
  EXPECT_EQ(sent[0].body,
            R"({"AuthFlow":"REFRESH_TOKEN_AUTH","AuthParameters":{"REFRESH_TOKEN":"refresh/1 +"},)"
            R"("ClientId":"client42"})");

  EXPECT_EQ(h.page_value(kUser, "accessToken"), fresh);
  EXPECT_EQ(h.page_value(kUser, "idToken"), id);
  EXPECT_EQ(h.page_value(kUser, "refreshToken"), "refresh-2");
  // Drift is the token's issue time minus the clock, in milliseconds. The fresh token was issued
  // at exactly kNow, hence 0.
  EXPECT_EQ(h.page_value(kUser, "clockDrift"), "0");
  EXPECT_EQ(h.store->refresh_failure(), std::nullopt);
  // The name shown comes from the new ID token, while the cookies stay filed under the user the
  // page had stored.
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in("new@example.org"));
}

// The handler holds the only reply until both callers are under way, so the second has to share
// the exchange instead of finding its result already stored.
TEST_F(TokenRefresh, ConcurrentCallersShareOneRequest) {
  const std::string stale = page_session(100);
  const std::string fresh = jwt_with_exp(kNow + 3600);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  service.on("/", [&](const ReceivedRequest&, Response& res) {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and a release that came first. The time limit matters
    // when an assertion fails before the release: the futures from std::async block in their
    // destructors until the calls end, so the handler must not wait forever.
    cv.wait_for(lock, 20s, [&] { return release; });
    res.set_content(auth_reply({{"AccessToken", fresh}}), "application/x-amz-json-1.1");
  });

  // Without launch::async the call could be deferred until get(), and the loop below would wait
  // for a request nobody sends.
  auto first = std::async(std::launch::async, [&] { return refresh_tokens(*h.store, stale); });
  // Polls for at most 2000 × 5 ms, about ten seconds, so a missing request fails the assertion
  // instead of hanging the test.
  for (int i = 0; i < 2000 && requests() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(requests(), 1u);
  // Gives the test the caller count to wait on. Releasing the reply before the second call has
  // joined could let that call find renewed cookies, and the single request would then prove
  // nothing about sharing.
  auto flight = h.store->join_refresh_flight();  // the one in progress
  auto second = std::async(std::launch::async, [&] { return refresh_tokens(*h.store, stale); });
  for (int i = 0; i < 2000 && flight->callers < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(flight->callers, 2);
  {
    // Setting the flag under the handler's mutex keeps the change from falling between its
    // predicate check and its sleep, where the notification would be lost.
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();

  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->access_token, fresh);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(requests(), 1u);

  // The flight is over: a later caller with the old token finds the page
  // renewed and asks nobody.
  auto c = refresh_tokens(*h.store, stale);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_token, fresh);
  EXPECT_EQ(requests(), 1u);
}

// A stop ends only the caller that asked for it. The other caller does not inherit the cancelled
// result but runs an exchange of its own.
TEST_F(TokenRefresh, StoppedCallerLeavesTheFlightToTheNextOne) {
  const std::string stale = page_session(100);
  const std::string fresh = jwt_with_exp(kNow + 3600);
  // Atomic because the handler increments it on a service thread while the test polls it.
  std::atomic<int> seen = 0;
  service.on("/", [&](const ReceivedRequest&, Response& res) {
    // The increment and the comparison use one atomic result, so exactly one exchange sees 1 and
    // stalls; later ones are answered.
    if (++seen == 1) {
      service.stall();  // the first exchange never gets an answer
      return;
    }
    res.set_content(auth_reply({{"AccessToken", fresh}}), "application/x-amz-json-1.1");
  });

  // Only the first call gets this source's token, so the stop cannot reach the second.
  std::stop_source stop_first;
  auto first = std::async(std::launch::async,
                          [&] { return refresh_tokens(*h.store, stale, stop_first.get_token()); });
  // Until the first exchange is in the handler (not merely received): the
  // second caller's exchange must find it counted.
  for (int i = 0; i < 2000 && seen == 0; ++i) std::this_thread::sleep_for(5ms);
  auto flight = h.store->join_refresh_flight();
  auto second = std::async(std::launch::async, [&] { return refresh_tokens(*h.store, stale); });
  for (int i = 0; i < 2000 && flight->callers < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(flight->callers, 2);

  // Requested only after the count has reached two; otherwise the second call might start after
  // the first had gone and never have to take over.
  stop_first.request_stop();
  auto a = first.get();
  ASSERT_FALSE(a);
  // The stopped caller sees a network error, yet the store records none, as the last check shows.
  EXPECT_EQ(a.error().display(), "network error during refresh: cancelled");
  auto b = second.get();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->access_token, fresh);
  // One request is the abandoned exchange, the other is the second caller's own.
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(h.store->refresh_failure(), std::nullopt);  // a stop is no failure
}

// What decides is whether the caller's token equals the stored one, not how long the stored one
// still has to live.
TEST_F(TokenRefresh, TokenTheCallerFoundUnusableIsRenewedEvenWhenFresh) {
  // An hour is left, so expiry alone gives no reason to renew.
  const std::string stored = page_session(3600);
  service.reply("/", 200, auth_reply({{"AccessToken", jwt_with_exp(kNow + 7200)}}));
  // Another token than the stored one: the page already renewed it.
  auto r = refresh_tokens(*h.store, "old-token");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_token, stored);
  EXPECT_EQ(requests(), 0u);
  // The stored one itself was refused by the service (a 401): ask anew.
  auto again = refresh_tokens(*h.store, stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token, jwt_with_exp(kNow + 7200));
  EXPECT_EQ(requests(), 1u);
}

// These replies mean the refresh token itself is dead, so the session counts as signed out even
// though its access token is still valid.
TEST_F(TokenRefresh, RejectedRefreshTokenSignsOutUntilThePageHasAnother) {
  // The type is matched on what follows the last '#', so "a#b#RefreshTokenReuseException" counts
  // as RefreshTokenReuseException. Its position among the members does not matter.
  const char* bodies[] = {
      R"({"__type":"NotAuthorizedException","message":"Refresh Token has expired"})",
      R"({"__type":"com.amazonaws.cognito#NotAuthorizedException"})",
      R"({"message":"x","__type":"TokenRevokedException"})",
      R"({"__type":"a#b#RefreshTokenReuseException"})",
  };
  for (const char* body : bodies) {
    // A new harness for each body keeps one round's notes out of the next. The service is shared,
    // so its request count keeps growing over the loop.
    SessionHarness s{service.url("/"), mo::api::make_curl_transport()};
    const std::string access = jwt_with_exp(kNow + 3600);  // still valid
    s.page_stores(kUser, access, std::nullopt, "dead");
    // The rejection replaces this older failure: afterwards only the rejected token is on record.
    s.store->set_refresh_failure("network error during refresh: timed out");
    service.reply("/", 400, body, {}, "application/x-amz-json-1.1");
    auto r = refresh_tokens(*s.store, access);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().display(), "signed out") << body;
    // The store keeps the token's value rather than a flag, so it can tell when the page has a
    // different one.
    EXPECT_EQ(s.store->rejected_refresh_token(), "dead");
    EXPECT_EQ(s.store->refresh_failure(), std::nullopt);
    EXPECT_EQ(load_session_state(*s.store), SessionState::signed_out()) << body;

    // The same dead token is not sent again.
    size_t before = requests();
    EXPECT_EQ(refresh_tokens(*s.store, access).error(), RefreshError::signed_out());
    EXPECT_EQ(requests(), before);

    // A different refresh token lifts the rejection. The state has no name because this session
    // was stored without an ID token.
    s.page_stores(kUser, access, std::nullopt, "alive");
    EXPECT_EQ(load_session_state(*s.store), SessionState::signed_in(std::nullopt)) << body;
  }
}

// Anything but a recognised rejection leaves the refresh token usable and is recorded with its
// status, so the state can show why renewal fails.
TEST_F(TokenRefresh, OtherRefusalsAreRecordedAsFailures) {
  struct Case {
    int status;
    std::string body;
    const char* text;
  };
  // A body that repeats "__type" is not taken as a rejection even though one of the values
  // matches; it falls back to the plain status.
  const Case cases[] = {
      {400, R"({"__type":"InvalidParameterException"})", "status 400"},
      {400, R"({"__type":"notauthorizedexception"})", "status 400"},  // names are exact
      {400, "NotAuthorizedException", "status 400"},                  // not JSON
      {400, R"({"__type":"NotAuthorizedException","__type":"X"})", "status 400"},
      {500, R"({"__type":"NotAuthorizedException"})", "status 500"},  // only a 400 rejects
      {503, "<html><body>Service Unavailable</body></html>", "status 503"},
      {302, "", "status 302"},
  };
  for (const auto& c : cases) {
    SessionHarness s{service.url("/"), mo::api::make_curl_transport()};
    // With 100 s left the token is inside the 300 s window in which a recorded failure shows in
    // the state.
    const std::string access = jwt_with_exp(kNow + 100);
    s.page_stores(kUser, access, std::nullopt, "refresh-1");
    service.reply("/", c.status, c.body, {}, c.status == 503 ? "text/html" : "application/json");
    auto r = refresh_tokens(*s.store, access);
    ASSERT_FALSE(r) << c.body;
    const std::string want = std::string("unexpected reply during refresh: ") + c.text;
    EXPECT_EQ(r.error().display(), want);
    EXPECT_EQ(s.store->refresh_failure(), want);
    EXPECT_EQ(s.store->rejected_refresh_token(), std::nullopt);
    EXPECT_EQ(load_session_state(*s.store), SessionState::refresh_failing(want)) << c.body;
    EXPECT_EQ(s.page_value(kUser, "accessToken"), access);  // nothing written
  }
}

TEST_F(TokenRefresh, UnusableSuccessRepliesWriteNothing) {
  struct Case {
    std::string body;
    const char* text;
  };
  const std::string good = jwt_with_exp(kNow + 3600);
  // The cases follow the order of the checks: readable JSON without repeated members or wrong
  // types, then a result object, then a non-empty access token, then a readable integer expiry.
  // Null counts as absent, so a null AccessToken gives "without an access token", while the number
  // 5 makes the whole reply unreadable.
  const Case cases[] = {
      {"not json", "unreadable reply"},
      {"", "unreadable reply"},
      {R"({"AuthenticationResult":{"AccessToken":5}})", "unreadable reply"},
      {R"({"AuthenticationResult":{},"AuthenticationResult":{}})", "unreadable reply"},
      {R"({"AuthenticationResult":{"AccessToken":"a","AccessToken":"b"}})", "unreadable reply"},
      {auth_reply({{"AccessToken", good}}) + " x", "unreadable reply"},
      {"{}", "reply without tokens"},
      {R"({"AuthenticationResult":null,"ChallengeName":"MFA"})", "reply without tokens"},
      {R"({"AuthenticationResult":{"AccessToken":""}})", "reply without an access token"},
      {R"({"AuthenticationResult":{"AccessToken":null,"IdToken":"x"}})",
       "reply without an access token"},
      {R"({"AuthenticationResult":{"AccessToken":"not-a-jwt"}})",
       "reply with an unreadable access token"},
      {auth_reply({{"AccessToken", make_jwt(OrderedJson{{"exp", 1.7e9}})}}),
       "reply with an unreadable access token"},
  };
  for (const auto& c : cases) {
    SessionHarness s{service.url("/"), mo::api::make_curl_transport()};
    const std::string access = jwt_with_exp(kNow + 100);
    s.page_stores(kUser, access, std::nullopt, "refresh-1");
    service.reply("/", 200, c.body, {}, "application/x-amz-json-1.1");
    auto r = refresh_tokens(*s.store, access);
    ASSERT_FALSE(r) << c.body;
    const std::string want = std::string("unexpected reply during refresh: ") + c.text;
    EXPECT_EQ(r.error().display(), want) << c.body;
    EXPECT_EQ(s.store->refresh_failure(), want);
    // The reply is judged before the first cookie write, so the old session stays whole. Storing
    // through page_stores does not add to this count.
    EXPECT_EQ(s.jar->write_calls(), 0) << c.body;
  }
}

// Absence means different things for the two tokens: an ID token that was not renewed is dropped,
// while a refresh token that was not replaced stays in use.
TEST_F(TokenRefresh, MissingIdTokenRemovesThePagesOneAndMissingRefreshTokenKeepsIt) {
  const std::string stale = page_session(100, "refresh-1");
  // Without an ID token to begin with, the later check that it is gone would pass for nothing.
  ASSERT_TRUE(h.page_value(kUser, "idToken"));
  const std::string fresh = jwt_with_exp(kNow + 3600);
  // Null and the empty string both stand for a token that was not sent.
  service.reply("/", 200,
                mo::json::to_compact(OrderedJson{
                    {"AuthenticationResult",
                     {{"AccessToken", fresh}, {"IdToken", nullptr}, {"RefreshToken", ""}}}}));
  auto r = refresh_tokens(*h.store, stale);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Credentials{fresh, std::nullopt}));
  EXPECT_EQ(h.page_value(kUser, "idToken"), std::nullopt);
  EXPECT_EQ(h.page_value(kUser, "refreshToken"), "refresh-1");
  EXPECT_EQ(h.page_value(kUser, "accessToken"), fresh);
}

// Once the service has issued tokens the caller gets them, even when the jar refuses to store
// them.
TEST_F(TokenRefresh, FailingCookieWriteStillSucceeds) {
  const std::string stale = page_session(100);
  const std::string fresh = jwt_with_exp(kNow + 3600);
  service.reply("/", 200, auth_reply({{"AccessToken", fresh}}));
  h.store->set_refresh_failure("unexpected reply during refresh: status 500");
  // Zero means that the very first write fails, so the page keeps its stale access token.
  h.jar->fail_writes_after(0);
  auto r = refresh_tokens(*h.store, stale);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->access_token, fresh);
  EXPECT_EQ(h.store->refresh_failure(), std::nullopt);
  EXPECT_EQ(h.page_value(kUser, "accessToken"), stale);
}

TEST_F(TokenRefresh, UnreachableServiceIsANetworkFailure) {
  // Needs its own harness because the token URL is set when the store is opened.
  SessionHarness refused{"http://127.0.0.1:" + std::to_string(closed_port()) + "/",
                         mo::api::make_curl_transport()};
  const std::string access = jwt_with_exp(kNow + 100);
  refused.page_stores(kUser, access, std::nullopt, "refresh-1");
  auto r = refresh_tokens(*refused.store, access);
  ASSERT_FALSE(r);
  const std::string want = "network error during refresh: could not connect";
  EXPECT_EQ(r.error().display(), want);
  EXPECT_EQ(load_session_state(*refused.store), SessionState::refresh_failing(want));
  // Once more than 300 s are left the failure no longer shows.
  refused.page_stores(kUser, jwt_with_exp(kNow + 301), std::nullopt, "refresh-1");
  EXPECT_EQ(load_session_state(*refused.store), SessionState::signed_in(std::nullopt));

  SilentListener silent;
  // The 300 ms limit replaces the harness default of 30 s, so the timeout is reached quickly.
  SessionHarness stalled{silent.url("/"), mo::api::make_curl_transport(), true, 300ms};
  stalled.page_stores(kUser, access, std::nullopt, "refresh-1");
  auto t = refresh_tokens(*stalled.store, access);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "network error during refresh: timed out");
}

// Each of the three calls ends before a request is sent, and none leaves a failure or a rejected
// token on the store.
TEST_F(TokenRefresh, NothingToRefreshWithChangesNothing) {
  // No session at all.
  EXPECT_EQ(refresh_tokens(*h.store, "x").error(), RefreshError::signed_out());
  // A session without a refresh token.
  const std::string access = page_session(100, std::nullopt);
  EXPECT_EQ(refresh_tokens(*h.store, access).error(), RefreshError::signed_out());
  // The window is closed.
  h.jar->set_window_open(false);
  // The session still has no refresh token, but the jar is read first, so its error is reported
  // instead of "signed out".
  auto r = refresh_tokens(*h.store, access);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cookie jar: the window is not open");
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(h.store->refresh_failure(), std::nullopt);
  EXPECT_EQ(h.store->rejected_refresh_token(), std::nullopt);
}

// The texts are compared whole because the store keeps them as failure reasons and the session
// state carries them on.
TEST(RefreshErrorTexts, DisplayAndDebugForms) {
  EXPECT_EQ(RefreshError::signed_out().display(), "signed out");
  EXPECT_EQ(RefreshError::network("timed out").display(),
            "network error during refresh: timed out");
  EXPECT_EQ(RefreshError::unexpected_reply("status 503").display(),
            "unexpected reply during refresh: status 503");
  EXPECT_EQ(RefreshError(CookieJarError{"the window is not open"}).display(),
            "cookie jar: the window is not open");
  // Both sample values contain "secret", so one search covers both tokens.
  std::string d = Credentials{"access-secret", "id-secret"}.debug();
  EXPECT_EQ(d.find("secret"), std::string::npos) << d;
}
