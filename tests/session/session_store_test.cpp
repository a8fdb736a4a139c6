// Reading the page's session, deriving and publishing the sign-in state, and
// writing tokens back in the page's layout.
#include <gtest/gtest.h>

#include <thread>

#include "core/session/refresh.h"
#include "core/session/session_store.h"
#include "session_fixture.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;

namespace {


// Checks the session store without any network: cookies are put into a fake jar, read back as
// tokens and turned into a sign-in state by load_session_state, which both returns the state and
// publishes it to watchers. The state depends on the cookies, the clock, and the failure and
// rejected-token notes on the store. The writing tests go the other way and inspect the raw
// cookies, since the page has to be able to read them. ID tokens made here name the given email
// and expire an hour after kNow.
std::string id_token_for(const std::string& email) {
  return make_jwt(OrderedJson{{"email", email}, {"exp", kNow + 3600}});
}

}  // namespace

// Builds the session up one cookie at a time on the same jar, so each step shows what is still
// missing.
TEST(SessionRead, FindsTheStoredSessionOrNothing) {
  SessionHarness h;
  // Separates a failed read from an empty one: an error is reported here, and an empty optional
  // means no session. EXPECT is used because GoogleTest's fatal assertions work only in functions
  // returning void.
  auto read = [&] {
    auto r = read_stored_tokens(*h.store);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(read(), std::nullopt);  // no cookies at all

  h.jar->put(last_user_name(), "");
  EXPECT_EQ(read(), std::nullopt);  // empty user

  // The value decodes to kUser, and the decoded name is what the token cookie names are built
  // from.
  h.jar->put(last_user_name(), "ada%40example.org");
  EXPECT_EQ(read(), std::nullopt);  // a user without an access token
  h.jar->put(cookie_name(kUser, "accessToken"), "");
  EXPECT_EQ(read(), std::nullopt);

  h.jar->put(cookie_name(kUser, "accessToken"), "a%2Fb");
  // An empty ID token reads as none, but does not spoil the session as an empty access token does.
  h.jar->put(cookie_name(kUser, "idToken"), "");
  h.jar->put(cookie_name(kUser, "refreshToken"), "r%20t");
  StoredTokens want{kUser, "a/b", std::nullopt, "r t"};
  EXPECT_EQ(read(), want);
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_out());  // "a/b" has no exp
}

// read_stored_tokens passes the jar's error on, while load_session_state turns it into signed out.
TEST(SessionRead, UnreadableJarIsAnErrorButReadsAsSignedOut) {
  SessionHarness h;
  h.page_stores(kUser, jwt_with_exp(kNow + 3600));
  // Establishes a signed-in state first, so the signed-out results below are a real change.
  ASSERT_EQ(load_session_state(*h.store), SessionState::signed_in(std::nullopt));

  h.jar->set_window_open(false);
  auto r = read_stored_tokens(*h.store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cookie jar: the window is not open");
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_out());
  // The published state follows as well, not only the returned one.
  EXPECT_EQ(h.store->state(), SessionState::signed_out());

  // On the jar's own serving thread the call fails at once instead of waiting
  // for itself.
  h.jar->set_window_open(true);
  // Makes the test's own thread count as the one that serves the jar.
  h.jar->set_serving_thread(std::this_thread::get_id());
  auto on_self = read_stored_tokens(*h.store);
  ASSERT_FALSE(on_self);
  EXPECT_EQ(on_self.error().display(), "cookie jar: " + std::string(kCalledOnServingThread));
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_out());
}

// A recorded failure shows only while fewer than 300 s are left: at 299 s the state is
// refresh_failing, at 300 s it is still signed in. Expiry alone does not sign the user out.
TEST(SessionState, FollowsTheAccessTokensExpiry) {
  struct Case {
    const char* what;
    std::string access;
    std::optional<std::string> failure;
    SessionState want;
  };
  const std::string reason = "network error during refresh: could not connect";
  // The float expiry lies an hour ahead as a number, yet gives signed out just like a missing
  // claim, because only an integer exp is accepted.
  const Case cases[] = {
      {"299 s left, failure recorded", jwt_with_exp(kNow + 299), reason,
       SessionState::refresh_failing(reason)},
      {"300 s left, failure recorded", jwt_with_exp(kNow + 300), reason,
       SessionState::signed_in("ada@example.org")},
      {"expired, no failure", jwt_with_exp(kNow - 10), std::nullopt,
       SessionState::signed_in("ada@example.org")},
      {"expired, failure recorded", jwt_with_exp(kNow - 10), reason,
       SessionState::refresh_failing(reason)},
      {"no exp claim", make_jwt(OrderedJson{{"sub", "1"}}), std::nullopt,
       SessionState::signed_out()},
      {"float exp", make_jwt(OrderedJson{{"exp", 1.7e9 + 3600}}), std::nullopt,
       SessionState::signed_out()},
  };
  for (const auto& c : cases) {
    // A new store for each case, so no state or failure carries over.
    SessionHarness h;
    h.page_stores(kUser, c.access, id_token_for("ada@example.org"), "refresh-1");
    h.store->set_refresh_failure(c.failure);
    EXPECT_EQ(load_session_state(*h.store), c.want) << c.what;
    EXPECT_EQ(h.store->state(), c.want) << c.what;
  }
}

TEST(SessionState, DisplayComesFromTheIdTokenOnly) {
  SessionHarness h;
  // An ID token that expired long ago still names the user; the state
  // follows the access token alone.
  h.page_stores(kUser, jwt_with_exp(kNow + 3600),
                make_jwt(OrderedJson{{"email", ""}, {"name", "Ada"}, {"exp", kNow - 9999}}));
  // The empty email is passed over and the name is used instead.
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in("Ada"));
  h.page_stores(kUser, jwt_with_exp(kNow + 3600), "not-a-jwt");
  // An unreadable ID token costs only the name; the session itself stays signed in.
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in(std::nullopt));
}

TEST(SessionState, RejectedRefreshTokenSignsOutUntilThePageHasAnother) {
  SessionHarness h;
  h.page_stores(kUser, jwt_with_exp(kNow + 3600), std::nullopt, "dead-refresh");
  h.store->set_rejected_refresh_token("dead-refresh");
  // The access token is still valid, but the session cannot be renewed.
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_out());
  // Loading the state keeps the note as long as the page still holds that same refresh token.
  EXPECT_EQ(h.store->rejected_refresh_token(), "dead-refresh");

  // Replaces the refresh cookie. The next load compares it with the note, finds a difference and
  // forgets the rejection.
  h.page_stores(kUser, jwt_with_exp(kNow + 3600), std::nullopt, "new-refresh");
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in(std::nullopt));
  EXPECT_EQ(h.store->rejected_refresh_token(), std::nullopt);

  h.store->set_rejected_refresh_token("new-refresh");
  h.store->set_refresh_failure("unexpected reply during refresh: status 500");
  // Clears both notes but leaves the cookies alone. The token just marked as rejected therefore
  // counts as usable again, and the state returns to signed in.
  clear_cached_credentials(*h.store);
  EXPECT_EQ(h.store->rejected_refresh_token(), std::nullopt);
  EXPECT_EQ(h.store->refresh_failure(), std::nullopt);
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in(std::nullopt));
}

// Watchers hear of changes in the state, not of loads, so loading repeatedly is cheap for them.
TEST(SessionState, EqualLoadsWakeWatchersOnce) {
  SessionHarness h;
  // The value at the time of subscribing counts as seen, which is why the first load reports
  // nothing.
  auto rx = h.store->subscribe();
  load_session_state(*h.store);  // still signed out: nothing to tell
  EXPECT_FALSE(rx.has_changed());

  h.page_stores(kUser, jwt_with_exp(kNow + 3600), id_token_for("ada@example.org"));
  load_session_state(*h.store);
  ASSERT_TRUE(rx.has_changed());
  // Reading with borrow_and_update marks the value as seen; without that, has_changed would stay
  // true after the equal loads below.
  EXPECT_EQ(rx.borrow_and_update(), SessionState::signed_in("ada@example.org"));
  load_session_state(*h.store);
  load_session_state(*h.store);
  EXPECT_FALSE(rx.has_changed());

  // A waiting watcher is woken by a real change.
  std::thread later([&] {
    h.jar->clear();
    load_session_state(*h.store);
  });
  // Works whichever thread is first, since a change made before the wait is still unseen. The
  // empty stop token can never request a stop, so only a change ends the wait.
  EXPECT_TRUE(rx.changed(std::stop_token{}));
  later.join();
  EXPECT_EQ(rx.borrow_and_update(), SessionState::signed_out());
}

TEST(TokenCookies, WrittenInThePageLayout) {
  SessionHarness h;
  // Issued 60 s before the clock, which gives a drift of -60 × 1000 = -60000 ms.
  const std::string access = jwt_with_exp(kNow + 3600, kNow - 60);
  const std::string id = id_token_for("ada@example.org");
  ASSERT_TRUE(write_token_cookies(*h.store, kUser, access, id, std::string("r/1 2")));

  EXPECT_EQ(h.jar->decoded(last_user_name()), kUser);
  EXPECT_EQ(h.page_value(kUser, "accessToken"), access);
  EXPECT_EQ(h.page_value(kUser, "idToken"), id);
  EXPECT_EQ(h.page_value(kUser, "refreshToken"), "r/1 2");
  // Checks the raw value: the space is escaped but the slash is not, so "r/1 2" is stored as
  // "r/1%202".
  EXPECT_EQ(h.jar->find(cookie_name(kUser, "refreshToken"))->value, "r/1%202");
  EXPECT_EQ(h.page_value(kUser, "clockDrift"), "-60000");  // issued a minute ago
  // Goes over the whole jar, so the last-user and drift cookies must carry the same attributes as
  // the tokens.
  for (const auto& c : h.jar->all()) {
    EXPECT_EQ(c.path, "/") << c.name;
    // One year from the clock: 1'700'000'000 + 31'536'000 = 1'731'536'000. It does not depend on
    // the token's own expiry.
    EXPECT_EQ(c.expires, kNow + 365 * 86400) << c.name;
    EXPECT_TRUE(c.secure) << c.name;
    // HttpOnly would hide the cookies from the page's scripts, which share this session.
    EXPECT_FALSE(c.http_only) << c.name;
    EXPECT_EQ(c.same_site, SameSite::Strict) << c.name;
  }
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in("ada@example.org"));

  // A renewal without ID or refresh token: the page's ID token goes, its
  // refresh token stays; no iat means no drift.
  const std::string renewed = jwt_with_exp(kNow + 7200);
  ASSERT_TRUE(write_token_cookies(*h.store, kUser, renewed, std::nullopt, std::nullopt));
  EXPECT_EQ(h.page_value(kUser, "accessToken"), renewed);
  EXPECT_EQ(h.page_value(kUser, "idToken"), std::nullopt);
  EXPECT_EQ(h.page_value(kUser, "refreshToken"), "r/1 2");
  // The drift is written anew each time; the earlier -60000 must not outlive the token it was
  // measured from.
  EXPECT_EQ(h.page_value(kUser, "clockDrift"), "0");
}

// The Secure attribute follows the secure_cookies setting and not the token URL, which is https
// here. Browsers do not send Secure cookies to a plain HTTP site.
TEST(TokenCookies, PlainHttpSiteGetsCookiesWithoutSecure) {
  SessionHarness h("https://cognito-idp.eu-west-2.amazonaws.com/", std::make_shared<NoNetwork>(),
                   /*secure=*/false);
  ASSERT_TRUE(
      write_token_cookies(*h.store, kUser, jwt_with_exp(kNow + 60), std::nullopt, std::nullopt));
  for (const auto& c : h.jar->all()) EXPECT_FALSE(c.secure) << c.name;
}

// Unlike a renewal through write_token_cookies, a sign-in without a refresh token removes the old
// one, which belonged to the previous session.
TEST(TokenCookies, StoringASignInReplacesThePagesSession) {
  SessionHarness h;
  h.page_stores(kUser, "old", "old-id", "old-refresh");
  // A leftover of the earlier sign-in that must go along with its tokens.
  h.jar->put(cookie_name(kUser, "signInDetails"), "{}");
  h.store->set_refresh_failure("unexpected reply during refresh: status 500");

  ASSERT_TRUE(store_shared_tokens(*h.store, kUser, jwt_with_exp(kNow + 3600),
                                  id_token_for("ada@example.org"), std::nullopt));
  clear_cached_credentials(*h.store);
  EXPECT_EQ(h.page_value(kUser, "refreshToken"), std::nullopt);
  // In this raw value only the quotes are escaped; braces and colon stay as they are.
  EXPECT_EQ(h.jar->find(cookie_name(kUser, "oauthMetadata"))->value, "{%22oauthSignIn%22:true}");
  EXPECT_EQ(h.jar->find(cookie_name(kUser, "signInDetails")), std::nullopt);
  EXPECT_EQ(load_session_state(*h.store), SessionState::signed_in("ada@example.org"));
}

// Writes go in the order last user, access token, ID token, refresh token. There is no rollback:
// what was written before the failure stays.
TEST(TokenCookies, FirstFailingWriteStopsTheSequence) {
  SessionHarness h;
  // Two writes succeed and the third, the ID token, fails.
  h.jar->fail_writes_after(2);
  auto r = write_token_cookies(*h.store, kUser, jwt_with_exp(kNow + 3600), "id", "refresh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cookie jar: the web view refused the cookie");
  EXPECT_TRUE(h.jar->find(last_user_name()));
  EXPECT_TRUE(h.page_value(kUser, "accessToken"));
  EXPECT_EQ(h.page_value(kUser, "idToken"), std::nullopt);
  EXPECT_EQ(h.page_value(kUser, "refreshToken"), std::nullopt);
  // The refused write is counted too, so 3 shows that the refresh token was never attempted.
  EXPECT_EQ(h.jar->write_calls(), 3);

  SessionHarness closed;
  closed.jar->set_window_open(false);
  auto c = store_shared_tokens(*closed.store, kUser, "a", std::nullopt, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "cookie jar: the window is not open");
}

// The user name becomes part of cookie names, where characters such as ';', '=' and whitespace
// would end or split the name.
TEST(TokenCookies, UserNamesThatWouldBreakACookieNameAreRefused) {
  struct Case {
    std::string user;
    bool ok;
  };
  // Non-ASCII letters are allowed when they are valid UTF-8. A no-break space (C2 A0), a C1
  // control (C2 85) and a lone FF byte are refused. The NUL case needs the explicit length, or the
  // string would end at "a" and be a valid name.
  const Case cases[] = {
      {"ada@example.org", true},
      {"first.last", true},
      {"7f3c-uuid_x", true},
      {"\xC3\xA9mile", true},
      {"", false},
      {"a;b", false},
      {"a=b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"a\xC2\xA0z", false},
      {"a\xC2\x85z", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    auto r =
        write_token_cookies(*h.store, c.user, jwt_with_exp(kNow + 60), std::nullopt, std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << c.user;
    if (!c.ok) {
      EXPECT_EQ(r.error().display(), "cookie jar: invalid user name");
      // The name is checked before the first write, so a refusal leaves no partial session behind.
      EXPECT_EQ(h.jar->write_calls(), 0) << c.user;
    }
  }
}

// Addresses are checked once, when the store is opened, and a bad one yields an error instead of a
// store.
TEST(SessionOpen, ChecksTheServiceAddresses) {
  struct Case {
    std::string token_url;
    std::string sign_in;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"https://cognito-idp.eu-west-2.amazonaws.com/", "https://auth.example.org/", std::nullopt},
      {"http://127.0.0.1:4545/", "http://localhost:4546/", std::nullopt},
      {"http://[::1]:4545/", "https://auth.example.org/", std::nullopt},
      {"http://tokens.example.org/", "https://auth.example.org/",
       "unexpected reply during refresh: invalid region"},
      {"not a url", "https://auth.example.org/", "unexpected reply during refresh: invalid region"},
      {"https://cognito-idp.eu-west-2.amazonaws.com/", "https:///",
       "unexpected reply during refresh: invalid cognito domain"},
      {"https://cognito-idp.eu-west-2.amazonaws.com/", "ftp://auth.example.org/",
       "unexpected reply during refresh: invalid cognito domain"},
  };
  for (const auto& c : cases) {
    SessionSettings s;
    s.client_id = kClientId;
    s.token_service_url = c.token_url;
    s.sign_in_base = c.sign_in;
    auto r = open_session_store(s, std::make_shared<FakeCookieJar>(), std::make_shared<NoNetwork>(),
                                std::make_shared<mo::ManualClock>());
    if (c.error) {
      ASSERT_FALSE(r) << c.token_url << " " << c.sign_in;
      EXPECT_EQ(r.error().display(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ((*r)->last_user_key(), last_user_name());
      // A newly opened store publishes signed out until a load finds a session.
      EXPECT_EQ((*r)->state(), SessionState::signed_out());
    }
  }
  EXPECT_EQ(token_service_url_for_region("eu-west-2"),
            "https://cognito-idp.eu-west-2.amazonaws.com/");
  // The region is inserted into a host name, so a dot or slash in it would change which host is
  // addressed.
  EXPECT_EQ(token_service_url_for_region("evil.example/"), std::nullopt);
  EXPECT_EQ(token_service_url_for_region(""), std::nullopt);
  EXPECT_EQ(sign_in_base_for_host("auth.example.org"), "https://auth.example.org/");

  auto prod = session_settings_for("eu-west-2", "auth.example.org", kClientId,
                                   {47821, 47822, 47823}, true);
  ASSERT_TRUE(prod);
  EXPECT_EQ(prod->token_service_url, "https://cognito-idp.eu-west-2.amazonaws.com/");
  EXPECT_EQ(prod->sign_in_base, "https://auth.example.org/");
  EXPECT_TRUE(prod->secure_cookies);
  // A bad region is caught while the settings are built, since the token URL cannot be formed from
  // it.
  auto bad_region = session_settings_for("eu west", "auth.example.org", kClientId, {}, true);
  ASSERT_FALSE(bad_region);
  EXPECT_EQ(bad_region.error().display(), "unexpected reply during refresh: invalid region");
  // An empty host is different: the settings are still returned, and open_session_store is what
  // refuses them. Callers must therefore check both results.
  auto bad_host = session_settings_for("eu-west-2", "", kClientId, {}, true);
  ASSERT_TRUE(bad_host);
  auto no_host = open_session_store(*bad_host, std::make_shared<FakeCookieJar>(),
                                    std::make_shared<NoNetwork>(),
                                    std::make_shared<mo::ManualClock>());
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().display(), "unexpected reply during refresh: invalid cognito domain");
}

// The debug form may name the user, so that output can be told apart, but must contain none of the
// three tokens.
TEST(StoredTokensDebug, HidesTheTokens) {
  StoredTokens t{kUser, "access-secret", "id-secret", "refresh-secret"};
  std::string d = t.debug();
  for (const char* secret : {"access-secret", "id-secret", "refresh-secret"})
    EXPECT_EQ(d.find(secret), std::string::npos) << d;
  EXPECT_NE(d.find(kUser), std::string::npos);
}
