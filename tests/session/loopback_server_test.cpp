// The redirect server on 127.0.0.1: what it answers, what it refuses, its
// limits, and the code exchange at a token endpoint on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "core/api/curl_transport.h"
#include "core/base/form.h"
#include "core/session/google_sign_in.h"
#include "core/session/loopback_server.h"
#include "sign_in_fixture.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;
using namespace std::chrono_literals;

namespace {

// Talks to the loopback server over real sockets with hand-written HTTP requests while the server
// runs on another thread. A request that is not this attempt's redirect gets a fixed answer and
// the run goes on. One with the matching state ends it, either with the tokens exchanged and
// stored or with a GoogleSignInError. The limits run on the harness clock, so tests wait for a
// sleeper before they advance it. Three short tests at the end call the listener, the reply reader
// and the form decoding directly.
const std::string kState = "state-of-this-attempt";
const std::string kVerifier = "verifier-of-this-attempt";

}  // namespace

namespace mo::session {
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stand in
// mo::session. A failed comparison then prints debug() and not the raw bytes.
void PrintTo(const GoogleSignInError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace mo::session

namespace {

// Builds the complete reply, head and page, so that tests compare every byte the browser would
// receive.
std::string answer(std::string_view status, std::string_view message) {
  return html_response(status, redirect_page(message));
}
const std::string kSignedInPage = answer("200 OK", "You're signed in. Return to Morsella.");
const std::string kDidNotComplete =
    answer("400 Bad Request", "Sign-in did not complete. Return to Morsella and try again.");
const std::string kBadRequest = answer("400 Bad Request", "Bad request.");
const std::string kNotFound = answer("404 Not Found", "Not found.");
// A refused method has its own status but shares the text of an unknown path.
const std::string kNotAllowed = answer("405 Method Not Allowed", "Not found.");

class RedirectServer : public ::testing::Test {
 protected:
  HttpFixture service;
  SessionHarness h{sign_in_settings(service, free_ports(1)), mo::api::make_curl_transport()};
  // open() reads h, and port, host and expect are in turn taken from the listener, so these
  // members must keep their order.
  LoopbackListener listener = open();
  // A copy, because the time limit test moves the listener away and still needs the number
  // afterwards.
  const uint16_t port = listener.port;
  const std::string host = "localhost:" + std::to_string(port);
  RedirectExpectation expect{kVerifier, kState, redirect_uri_for_port(port)};
  std::stop_source stop;
  std::future<RedirectResult> running;

  LoopbackListener open(const std::vector<uint16_t>& ports = {}) {
    // An empty list stands for the ports in the harness settings.
    auto l = open_loopback_listener(ports.empty() ? h.store->loopback_ports() : ports);
    if (!l) ADD_FAILURE() << "no listener";
    // An empty listener lets the fixture finish building after the failure has been recorded.
    return l ? std::move(*l) : LoopbackListener{};
  }
  void TearDown() override {
    // Ends a run that a failed test left waiting. The wait then keeps the fixture alive until that
    // thread, which uses its members, is done.
    stop.request_stop();
    if (running.valid()) running.wait();
  }

  void serve() {
    running = std::async(std::launch::async, [this] {
      return serve_oauth_redirect(listener, expect, *h.store, stop.get_token());
    });
  }
  RedirectResult result() {
    // A run that hangs for 10 s of real time is recorded as a failure and then stopped, so that
    // get() can return.
    if (running.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      stop.request_stop();
    }
    return running.get();
  }
  std::string redirect(const std::string& query) {
    return raw_request(port, get_request("/callback?" + query, host));
  }
  void token_endpoint_answers(int status, std::string body) {
    service.reply("/oauth2/token", status, std::move(body), {}, "application/json");
  }
};

}  // namespace

TEST_F(RedirectServer, ExchangesTheCodeStoresTheTokensAndAnswersTheBrowser) {
  const std::string access = access_token_for(kSignInUser);
  const std::string id = make_jwt(OrderedJson{{"email", "ada@example.org"}});
  token_endpoint_answers(200, token_reply(access, id, "refresh-1"));
  // Puts an earlier failure on record to show that signing in clears it, as the last check of the
  // test reads.
  h.store->set_refresh_failure("network error during refresh: timed out");
  serve();

  // The code is decoded from the query and encoded again for the form: "the+code%2F1" stands for
  // "the code/1" and reappears unchanged in the body below.
  EXPECT_EQ(redirect("state=" + kState + "&code=the+code%2F1"), kSignedInPage);
  auto r = result();
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, SessionState::signed_in("ada@example.org"));
  EXPECT_EQ(h.store->state(), SessionState::signed_in("ada@example.org"));

  auto sent = service.requests("/oauth2/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "grant_type=authorization_code&client_id=client42&code=the+code%2F1"
                          "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                              std::to_string(port) +
                              "%2Fcallback&code_verifier=verifier-of-this-attempt");

  EXPECT_EQ(h.jar->decoded(last_user_name()), kSignInUser);
  EXPECT_EQ(h.page_value(kSignInUser, "accessToken"), access);
  EXPECT_EQ(h.page_value(kSignInUser, "idToken"), id);
  EXPECT_EQ(h.page_value(kSignInUser, "refreshToken"), "refresh-1");
  EXPECT_EQ(h.page_value(kSignInUser, "oauthMetadata"), R"({"oauthSignIn":true})");
  EXPECT_EQ(h.store->refresh_failure(), std::nullopt);
}

// Requests that are not this attempt's redirect are answered and the run
// goes on; none of them reaches the token endpoint or the cookies.
TEST_F(RedirectServer, RefusesEverythingButThisAttemptsRedirect) {
  token_endpoint_answers(200, token_reply(access_token_for(kSignInUser), "", ""));
  serve();
  const std::string right = "/callback?state=" + kState + "&code=c";
  // The next port up, or 1 when the port is 65535, since one more would not fit a port number.
  const std::string other_port = "localhost:" + std::to_string(port == 65535 ? 1 : port + 1);
  std::string endless = "GET /callback?state=stale&code=c HTTP/1.1\r\nHost: " + host +
                        "\r\nX-Pad: ";
  // Pads the head to 8192 bytes without the blank line that would end it. The server answers from
  // what it has by then, and the stale state decides the reply.
  endless += std::string(8192 - endless.size(), 'a');

  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"favicon", get_request("/favicon.ico", host), kNotFound},
      {"post", "POST " + right + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n\r\n",
       kNotAllowed},
      {"no host", "GET " + right + " HTTP/1.1\r\nAccept: */*\r\n\r\n", kBadRequest},
      {"host in capitals", get_request(right, "LOCALHOST:" + std::to_string(port)), kBadRequest},
      {"host of another site", get_request(right, "evil.example:" + std::to_string(port)),
       kBadRequest},
      {"host of another port", get_request(right, other_port), kBadRequest},
      {"space before the colon",
       "GET " + right + " HTTP/1.1\r\nHost : " + host + "\r\n\r\n", kBadRequest},
      {"not an address", get_request(":99999", host), kBadRequest},
      {"no state", get_request("/callback?code=c", host), kDidNotComplete},
      {"another attempt's state",
       "GET /callback?state=stale&code=c HTTP/1.1\r\nHOST:   127.0.0.1:" + std::to_string(port) +
           "\r\n\r\n",
       kDidNotComplete},
      {"head that never ends", endless, kDidNotComplete},
      {"no request line", "hello\r\n\r\n", ""},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_request(port, c.request), c.reply) << c.what;

  EXPECT_EQ(service.requests("/oauth2/token").size(), 0u);
  EXPECT_EQ(h.jar->write_calls(), 0);
  // A wait of 0 s only asks whether the run has ended. It must still be waiting after all these
  // requests.
  EXPECT_FALSE(running.wait_for(0s) == std::future_status::ready);

  // The address that was refused under other Host headers now signs in, so the refusals did not
  // use up the attempt.
  EXPECT_EQ(raw_request(port, get_request(right, host)), kSignedInPage);
  EXPECT_TRUE(result());
}

TEST_F(RedirectServer, FailuresAfterTheStateMatchedEndTheRun) {
  const std::string access = access_token_for(kSignInUser);
  struct Case {
    const char* what;
    std::string query;
    int status;  // of the token endpoint; 0: not reached
    std::string body;
    GoogleSignInError error;
  };
  const std::string s = "state=" + kState;
  // An error in the redirect wins over a code beside it and is filtered before it is kept:
  // "Server_Error!" loses its capitals and the exclamation mark and becomes "erver_rror". An
  // exchange failure carries the error named in the reply, or else the status, so a 200 without a
  // usable access token becomes "status_200".
  const Case cases[] = {
      {"provider error", s + "&error=access_denied&code=c", 0, "",
       GoogleSignInError::provider("access_denied")},
      {"provider error filtered", s + "&error=Server_Error!", 0, "",
       GoogleSignInError::provider("erver_rror")},
      {"no code", s, 0, "", GoogleSignInError::missing_code()},
      {"empty code", s + "&code=", 0, "", GoogleSignInError::missing_code()},
      {"reply without access token", s + "&code=c", 200, R"({"id_token":"x"})",
       GoogleSignInError::exchange("status_200")},
      {"empty access token", s + "&code=c", 200, R"({"access_token":""})",
       GoogleSignInError::exchange("status_200")},
      {"access token given twice", s + "&code=c", 200,
       R"({"access_token":")" + access + R"(","access_token":")" + access + R"("})",
       GoogleSignInError::exchange("status_200")},
      {"refused code", s + "&code=c", 400, R"({"error":"invalid_grant"})",
       GoogleSignInError::exchange("invalid_grant")},
      {"html error page", s + "&code=c", 503, "<html>down</html>",
       GoogleSignInError::exchange("status_503")},
      {"access token names no user", s + "&code=c", 200,
       token_reply(jwt_with_exp(kNow + 3600), "", ""), GoogleSignInError::no_user()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A matching state ends the run, so each case gets a listener and a port of its own.
    LoopbackListener l = open(free_ports(1));
    if (c.status) token_endpoint_answers(c.status, c.body);
    RedirectExpectation e{kVerifier, kState, redirect_uri_for_port(l.port)};
    // l and e are captured by reference, which holds because run.get() is reached before the round
    // ends.
    auto run = std::async(std::launch::async,
                          [&] { return serve_oauth_redirect(l, e, *h.store, stop.get_token()); });
    EXPECT_EQ(raw_request(l.port, get_request("/callback?" + c.query,
                                              "localhost:" + std::to_string(l.port))),
              kDidNotComplete);
    auto r = run.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
  }
  // Covers all the rounds: even the token that names no user is turned down before a cookie is
  // written.
  EXPECT_EQ(h.jar->write_calls(), 0);
  EXPECT_EQ(h.store->state(), SessionState::signed_out());
}

TEST_F(RedirectServer, TokenEndpointOutOfReachIsAnExchangeFailure) {
  auto settings = sign_in_settings(service, {});
  // Only the token request goes to the closed port. The listener is the fixture's own, so the
  // browser still gets its answer.
  settings.sign_in_base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  SessionHarness offline{settings, mo::api::make_curl_transport()};
  auto run = std::async(std::launch::async, [&] {
    return serve_oauth_redirect(listener, expect, *offline.store, stop.get_token());
  });
  EXPECT_EQ(redirect("state=" + kState + "&code=c"), kDidNotComplete);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GoogleSignInError::exchange("could not connect"));
}

TEST_F(RedirectServer, TokensThePageCannotStoreAreAStoreFailure) {
  token_endpoint_answers(200, token_reply(access_token_for(kSignInUser), "", ""));
  // Makes the storing fail after the exchange has succeeded. The browser is then told that sign-in
  // did not complete, so its answer must wait for the cookies to be written.
  h.jar->fail_writes_after(1);
  serve();
  EXPECT_EQ(redirect("state=" + kState + "&code=c"), kDidNotComplete);
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GoogleSignInError::Kind::Store);
}

TEST_F(RedirectServer, ClosesAConnectionThatSendsNothingForFiveSeconds) {
  serve();
  int silent = raw_connect(port);
  ASSERT_GE(silent, 0);
  // The read limit is the only sleeper on the clock once the connection is taken.
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  // The limit is 5000 ms: at 4999 the connection must still be open, and 1 ms more closes it. The
  // poll leaves the server 100 ms of real time to close too early, and 0 means that nothing
  // happened.
  h.clock->advance(4999ms);
  pollfd p{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "closed before the limit";
  h.clock->advance(1ms);
  bool reset = false;
  EXPECT_EQ(read_until_closed(silent, &reset), "");
  // The connection must end in an orderly close and not a reset.
  EXPECT_FALSE(reset);
  ::close(silent);

  token_endpoint_answers(200, token_reply(access_token_for(kSignInUser), "", ""));
  // Dropping the silent connection did not end the run, so the real redirect still gets through.
  EXPECT_EQ(redirect("state=" + kState + "&code=c"), kSignedInPage);
  EXPECT_TRUE(result());
}

TEST_F(RedirectServer, TimeLimitEndsTheWaitAndFreesThePort) {
  running = std::async(std::launch::async, [this] {
    // Takes the listener over, where serve_oauth_redirect only uses it, so the port is free once
    // the wait has ended.
    return wait_for_oauth_redirect(std::move(listener), expect, *h.store, mo::Millis(300'000),
                                   stop.get_token());
  });
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  h.clock->advance(299'999ms);
  // Leaves 50 ms of real time for a run that ends 1 ms too early to show itself.
  EXPECT_EQ(running.wait_for(50ms), std::future_status::timeout);
  h.clock->advance(1ms);
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GoogleSignInError::timed_out());
  const uint16_t ports[] = {port};
  EXPECT_TRUE(open_loopback_listener(ports)) << "the port is still held";
}

TEST_F(RedirectServer, StopEndsTheWaitAsCancelled) {
  serve();
  int idle = raw_connect(port);  // a connection being read when the stop comes
  // A sleeper shows that the server has taken the connection and started its read limit. A stop
  // sent sooner could come before the connection was being read.
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  stop.request_stop();
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GoogleSignInError::cancelled());
  // The connection is closed without an answer.
  EXPECT_EQ(read_until_closed(idle), "");
  ::close(idle);
}

TEST(LoopbackListener, TakesTheFirstPortThatIsFree) {
  auto ports = free_ports(3);
  // The listeners are kept in variables because each must hold its port while the next call looks
  // for a free one.
  auto first = open_loopback_listener(std::span(ports).first(1));
  ASSERT_TRUE(first);
  auto next = open_loopback_listener(ports);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->port, ports[1]);
  auto third = open_loopback_listener(ports);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->port, ports[2]);
  EXPECT_FALSE(open_loopback_listener(ports)) << "all three are taken";
}

TEST(TokenReplyReading, KeepsItsFourMembersAndIgnoresOthers) {
  // A null member reads as absent, and unknown members are passed over whatever their type.
  auto r = read_token_reply(
      R"({"access_token":"a","expires_in":3600,"id_token":null,"refresh_token":"r","error":"e","x":{}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_token, "a");
  EXPECT_EQ(r->id_token, std::nullopt);
  EXPECT_EQ(r->refresh_token, "r");
  EXPECT_EQ(r->error, "e");
  // A member given twice, a number in place of a string, an array and text after the object each
  // make the whole reply unreadable, so no part of it is used.
  for (const char* bad : {R"({"error":"a","error":"b"})", R"({"access_token":5})", "[]",
                          R"({"access_token":"a"} x)", "<html>"})
    EXPECT_FALSE(read_token_reply(bad)) << bad;
}

TEST(UrlQueryParam, DecodesFormEncodingAndTakesTheFirstPair) {
  // The first state counts, so a second one cannot replace it. Decoding happens once: "%25zz"
  // becomes "%zz" and stops there. A name without an equals sign has an empty value, which differs
  // from a missing name.
  auto u = mo::url::parse("http://localhost/callback?a=1&state=x+y%2Fz&state=second&e=%25zz&k");
  ASSERT_TRUE(u);
  EXPECT_EQ(url_query_param(*u, "state"), "x y/z");
  EXPECT_EQ(url_query_param(*u, "e"), "%zz");
  EXPECT_EQ(url_query_param(*u, "k"), "");
  EXPECT_EQ(url_query_param(*u, "missing"), std::nullopt);
  // Escapes that are not valid hex stay as they are, while the byte %ff, which is not UTF-8,
  // becomes the replacement character.
  EXPECT_EQ(mo::text::form_value("a=%zz%4&b=%C3%A9%ff", "a"), "%zz%4");
  EXPECT_EQ(mo::text::form_value("a=%zz%4&b=%C3%A9%ff", "b"), "é\uFFFD");
  // Form encoding keeps the asterisk and escapes the tilde, the reverse of common percent-encoding
  // for addresses.
  EXPECT_EQ(mo::text::form_encode("a b/é*~"), "a+b%2F%C3%A9*%7E");
}
