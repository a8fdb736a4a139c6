/*
 * Tests the client's decisions on retries, refreshes, pacing, caps and errors with no network. A
 * fake transport plays back queued replies, then a default one, and records each exchange with its
 * time on a manual clock. That clock moves when a test advances it, or by itself once auto-advance
 * is on, so waits can be read as exact differences. A call that must wait on a standing clock runs
 * on its own thread, and the test waits for the sleeper to appear before it goes on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/api/client.h"
#include "core/api/records.h"
#include "support/fake_credentials.h"
#include "support/fake_transport.h"

using namespace mo;
using namespace mo::api;
using mo::testing::FakeCredentials;
using mo::testing::FakeReply;
using mo::testing::FakeTransport;
using mo::testing::Gate;
using namespace std::chrono_literals;
using TK = TransportError::Kind;

namespace {

// GoogleTest builds a new fixture for each test, so queued replies and clock time do not carry
// over. The parts are shared pointers, so a test can hand them to several clients and still
// inspect them afterwards. Pacing belongs to the client: a new client's first exchange does not
// queue behind another client's.
class ApiClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Stamps exchanges from the same clock the client sleeps on, which is what makes differences of
  // at_ms equal to the client's waits.
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>(clock);
  std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();

  // The default settings carry the numbers expected below: 200 ms between starts, two calls at
  // once and four retries.
  std::unique_ptr<ApiClient> make(std::string url = "https://api.test/", ApiSettings s = {}) {
    return std::make_unique<ApiClient>(url, s, creds, clock, fake);
  }

  static ApiRequest get(std::string path) {
    ApiRequest r;
    r.path = std::move(path);
    return r;
  }

  // Gaps between the clock times of consecutive exchanges.
  std::vector<uint64_t> gaps() {
    auto sent = fake->sent();
    std::vector<uint64_t> out;
    // Starting at 1 keeps the subtraction in range: no exchange or a single one gives an empty
    // list, and five exchanges give four gaps.
    for (size_t i = 1; i < sent.size(); ++i) out.push_back(sent[i].at_ms - sent[i - 1].at_ms);
    return out;
  }
};

}  // namespace

TEST_F(ApiClientTest, RetryableStatusIsRetriedFourTimesWithBackOff) {
  // The call runs on the test's own thread, so with a standing clock its first back-off would
  // never end.
  clock->set_auto_advance(true);
  auto client = make();
  fake->set_default(FakeReply::status(503, "busy"));
  ApiRequest req = get("/papers/7");
  req.retry_on_503 = true;
  auto r = api_send(*client, req);
  // Running out of retries is not an error in this form: the caller gets the last reply and judges
  // the status itself.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  ASSERT_EQ(fake->calls(), 5u);
  // Back-off doubles from 500 ms, with jitter taking up to half of it off.
  const std::vector<std::pair<uint64_t, uint64_t>> windows = {{250, 500}, {500, 1000}, {1000, 2000}, {2000, 4000}};
  // Pacing does not stretch these gaps: a start slot comes 200 ms after the previous start, sooner
  // than the shortest back-off of 250 ms.
  auto g = gaps();
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_GE(g[i], windows[i].first) << "retry " << i + 1;
    EXPECT_LT(g[i], windows[i].second) << "retry " << i + 1;
  }

  auto once = std::make_shared<FakeTransport>(clock);
  once->set_default(FakeReply::status(503));
  ApiClient plain("https://api.test", {}, creds, clock, once);
  // A 503 is repeated only when the request asks for it, so the same request now ends after one
  // exchange.
  req.retry_on_503 = false;
  ASSERT_TRUE(api_send(plain, req));
  EXPECT_EQ(once->calls(), 1u);

  // The checked form turns the last reply into an error.
  auto checked = api_send_checked(*client, "/papers/7", {{"fields", "all"}});
  ASSERT_FALSE(checked);
  // The error names the path alone; the query is left out of it.
  EXPECT_EQ(checked.error(), ApiError::http(503, "/papers/7"));
}

TEST_F(ApiClientTest, TooManyRequestsHonoursTheFlagAndRetryAfter) {
  clock->set_auto_advance(true);
  auto client = make();
  // Retry-After does not bring about a retry by itself. Without retry_on_429 the reply goes
  // straight to the caller.
  fake->push(FakeReply::status(429).header("Retry-After", "3"));
  auto r = api_send(*client, get("/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(fake->calls(), 1u);

  ApiRequest req = get("/x");
  req.retry_on_429 = true;
  fake->push(FakeReply::status(429).header("Retry-After", "3"));
  fake->push(FakeReply::status(200, "ok"));
  auto again = api_send(*client, req);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
  // The three exchanges start at 0, 200 and 3200 ms. The second call waits for its slot, then its
  // retry waits the full 3 s with no jitter taken off, so the last gap is 3200 - 200 = 3000.
  EXPECT_EQ(gaps().back(), 3000u);
}

TEST_F(ApiClientTest, SecondUnauthorizedAfterARefreshIsSignedOut) {
  clock->set_auto_advance(true);
  auto client = make();
  creds->set_refresh_result({"token-2", "id-2"});
  // The first 401 leads to a refresh and the second answers the new token. The call must end
  // there, since refreshing on every 401 could go on without end.
  fake->push(FakeReply::status(401), 2);
  auto r = api_send(*client, get("/me"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::signed_out());
  EXPECT_EQ(creds->refresh_calls(), 1);
  ASSERT_EQ(creds->rejected().size(), 1u);
  // The source is told which credentials were turned down, and they are the ones that were sent,
  // not the new ones.
  EXPECT_EQ(creds->rejected()[0].access_token, "token-1");
  auto sent = fake->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer token-2");
  // Both tokens come from the refresh, so the id token must be replaced along with the access
  // token.
  EXPECT_EQ(sent[1].header("X-Id-Token"), "id-2");
  // The refreshed attempt waits only for its start slot, not for a back-off.
  EXPECT_EQ(sent[1].at_ms, sent[0].at_ms + 200);
}

TEST_F(ApiClientTest, RefreshDoesNotUseUpRetries) {
  clock->set_auto_advance(true);
  auto client = make();
  fake->push(FakeReply::status(401));
  // Unlike 503 and 429, a 502 is retried with no flag set on the request.
  fake->set_default(FakeReply::status(502));
  auto r = api_send(*client, get("/papers/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(creds->refresh_calls(), 1);
  EXPECT_EQ(fake->calls(), 6u);  // first, the refreshed attempt, four retries
}

TEST_F(ApiClientTest, CredentialFailures) {
  auto client = make();
  // With no credentials there is nothing to sign the request with, so the call ends before the
  // transport is reached.
  creds->fail_current("not signed in");
  auto r = api_send(*client, get("/me"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::no_credentials("not signed in"));
  EXPECT_EQ(fake->calls(), 0u);

  auto creds2 = std::make_shared<FakeCredentials>();
  creds2->fail_refresh("the refresh token was rejected");
  ApiClient client2("https://api.test", {}, creds2, clock, fake);
  // This time the service does answer, but the failed refresh ends the call with no second
  // exchange. The source's own message is carried into the error text.
  fake->push(FakeReply::status(401));
  auto r2 = api_send(client2, get("/me"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "no credentials available: the refresh token was rejected");
  EXPECT_EQ(fake->calls(), 1u);
}

TEST_F(ApiClientTest, TransportFailures) {
  clock->set_auto_advance(true);
  auto client = make();
  // Five copies cover the first attempt and its four retries, which leaves the queue empty for the
  // next part.
  fake->push(FakeReply::error(TK::Connect, "Couldn't connect to server"), 5);
  auto r = api_send(*client, get("/projects/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::network("/projects/", "Couldn't connect to server"));
  EXPECT_EQ(fake->calls(), 5u);

  // A failure part-way through a body counts the same, and a later attempt may succeed.
  fake->push(FakeReply::status(200).chunk("par").broken(TK::Other, "Failure when receiving data"));
  fake->push(FakeReply::status(200, "whole"));
  auto ok = api_send(*client, get("/projects/"));
  ASSERT_TRUE(ok);
  // What arrived before the break is thrown away; keeping it would give "parwhole".
  EXPECT_EQ(ok->body, "whole");

  // A request the transport cannot build is not retried.
  size_t before = fake->calls();
  fake->push(FakeReply::error(TK::InvalidRequest, "invalid header value"));
  auto bad = api_send(*client, get("/projects/"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError::network("/projects/", "invalid header value"));
  // Exactly one more exchange: the same request would be rejected in the same way again, so a
  // retry could not help.
  EXPECT_EQ(fake->calls(), before + 1);
}

TEST_F(ApiClientTest, TokensThatCouldSplitHeadersAreNeverSent) {
  auto client = make();
  // Each entry puts a control byte into the access token or the id token: CR with LF, a bare LF,
  // NUL, 0x7F and 0x01. The NUL entry states its length of 7, because the literal would otherwise
  // end at the NUL.
  const std::vector<Credentials> bad = {
      {"secret\r\nX-Evil: 1", std::nullopt},
      {"secret\n", std::nullopt},
      {std::string("sec\0ret", 7), std::nullopt},
      {"secret", "id\x7f"},
      {"secret", "id\x01"},
  };
  for (const auto& c : bad) {
    auto source = std::make_shared<FakeCredentials>(c);
    ApiClient cl("https://api.test", {}, source, clock, fake);
    auto r = api_send(cl, get("/me"));
    ASSERT_FALSE(r);
    // The wording matches a refusal by the transport, but the zero calls checked after the loop
    // show that the client finds the bad byte itself.
    EXPECT_EQ(r.error(), ApiError::network("/me", "invalid header value"));
    // Error text may be shown or logged, so it must not repeat the token.
    EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
  }
  EXPECT_EQ(fake->calls(), 0u);
  // A tab is an ordinary header byte.
  auto tab = std::make_shared<FakeCredentials>(Credentials{"a\tb", std::nullopt});
  ApiClient cl("https://api.test", {}, tab, clock, fake);
  fake->push(FakeReply::status(200));
  EXPECT_TRUE(api_send(cl, get("/me")));
}

TEST_F(ApiClientTest, BuildsTheRequest) {
  auto client = make("https://api.test///");
  // All the trailing slashes go, so joining a path that starts with one gives exactly one slash
  // between them.
  EXPECT_EQ(client->base_url(), "https://api.test");
  creds->set_refresh_result({"unused", std::nullopt});
  auto source = std::make_shared<FakeCredentials>(Credentials{"tok", "idt"});
  ApiClient cl("https://api.test///", {}, source, clock, fake);

  ApiRequest req;
  req.method = HttpMethod::Post;
  req.path = "/papers/search";
  // The values are form-encoded: a space becomes +, while & and = inside a value become %26 and
  // %3D so that they cannot start a new pair. The two UTF-8 bytes are escaped one by one, and an
  // empty value keeps its name and equals sign.
  req.query = {{"q", "a b&c=d"}, {"lang", "\xC3\xA9"}, {"empty", ""}};
  req.with_json(json::OrderedJson{{"name", "N"}, {"ids", {1, 2}}});
  fake->push(FakeReply::status(201, "{}"));
  auto r = api_send(cl, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  auto sent = fake->sent().at(0).request;
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.test/papers/search?q=a+b%26c%3Dd&lang=%C3%A9&empty=");
  EXPECT_FALSE(sent.allow_http);
  EXPECT_EQ(sent.total_timeout, 30s);
  const Headers expected = {{"Authorization", "Bearer tok"},
                            {"X-MO-Client", "mo-desktop/0.1.1"},
                            {"X-Id-Token", "idt"},
                            {"Content-Type", "application/json"}};
  // The whole list is compared, so an extra header or a changed order fails as well.
  EXPECT_EQ(sent.headers, expected);
  EXPECT_EQ(sent.body, R"({"name":"N","ids":[1,2]})");

  fake->push(FakeReply::status(204));
  ApiRequest del;
  del.method = HttpMethod::Delete;
  del.path = "/projects/3/files";
  // Sent through the other client, whose first start slot is free, so the standing clock does not
  // hold it up.
  ASSERT_TRUE(api_send(*client, del));
  auto plain = fake->sent().at(1).request;
  EXPECT_EQ(plain.url, "https://api.test/projects/3/files");
  EXPECT_EQ(plain.method, "DELETE");
  EXPECT_EQ(plain.body, "");
  // Only Authorization and X-MO-Client remain: these credentials hold no id token, and without a
  // body there is no Content-Type.
  EXPECT_EQ(plain.headers.size(), 2u);
}

TEST_F(ApiClientTest, PlainHttpOnlyForLoopbackHosts) {
  const std::vector<std::string> accepted = {"https://api.example.com/v1", "http://localhost:8080/api",
                                             "http://LocalHost/", "http://127.0.0.5:9/api",
                                             "http://[::1]:8000/"};
  // Two of these begin like a loopback host but are ordinary DNS names that may lead anywhere, so
  // comparing prefixes would let tokens out in clear text. The ftp address has a loopback host and
  // fails on its scheme.
  const std::vector<std::string> refused = {"http://api.example.com/",   "http://10.0.0.1/",
                                            "http://0.0.0.0:8080/",      "http://127.0.0.1.example.com/",
                                            "http://localhost.example/", "ftp://127.0.0.1/",
                                            "not a url",                 ""};
  fake->set_default(FakeReply::status(200));
  for (const auto& u : accepted) {
    auto client = make(u);
    EXPECT_FALSE(client->base_url_refused()) << u;
    size_t before = fake->calls();
    EXPECT_TRUE(api_send(*client, get("/me"))) << u;
    EXPECT_EQ(fake->calls(), before + 1) << u;
    // The transport's permission for plain http is given per request and follows the base address,
    // so an https client never asks for it.
    EXPECT_EQ(fake->sent().back().request.allow_http, u.starts_with("http:")) << u;
  }
  size_t before = fake->calls();
  for (const auto& u : refused) {
    auto client = make(u);
    EXPECT_TRUE(client->base_url_refused()) << u;
    auto r = api_send(*client, get("/me"));
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().display(),
              "network error on /me: the API address must use https (plain http is allowed only "
              "for localhost)")
        << u;
  }
  EXPECT_EQ(fake->calls(), before);
  // One request for credentials per accepted address leaves none for the refused ones: the address
  // is checked before a token is fetched.
  EXPECT_EQ(creds->current_calls(), static_cast<int>(accepted.size()));
}

TEST_F(ApiClientTest, BodyCaps) {
  auto client = make();
  ApiRequest req = get("/files");
  // This cap governs successful replies. Error replies have their own of 65536 bytes, which is why
  // the error cases below may return far more than 1000.
  req.max_body_bytes = 1000;

  struct Case {
    std::string name;
    FakeReply reply;
    std::optional<std::string> body;  // nullopt: TooLarge
    uint64_t delivered;               // bytes the transport handed over
  };
  const std::string k40(40'000, 'e');
  std::vector<Case> cases;
  // The stated 1001 is over the cap, so the call fails at the head and nothing is delivered.
  cases.push_back({"2xx stated cap+1", FakeReply::status(200, std::string(1001, 'x')), std::nullopt, 0});
  cases.push_back({"2xx exactly the cap", FakeReply::status(200, std::string(1000, 'x')),
                   std::string(1000, 'x'), 1000});
  // With no stated length the cap is checked as chunks arrive. The first 600 fit, the second
  // brings the total to 1200, and that chunk has been handed over by then, hence 1200 delivered.
  cases.push_back({"2xx unstated, over the cap while reading",
                   FakeReply::status(200).chunk(std::string(600, 'x')).chunk(std::string(600, 'x')).unstated(),
                   std::nullopt, 1200});
  // An error reply that is too long does not fail the call. Its stated 100000 is over 65536, so
  // the body is left unread and empty while the status still reaches the caller.
  cases.push_back({"404 stating 100000 bytes", FakeReply::status(404).stated(100'000).chunk("never read"),
                   std::string(), 0});
  // 40000 fits and 80000 does not, so the second chunk is dropped whole instead of being trimmed
  // to fill the cap.
  cases.push_back({"404 unstated, cut before the chunk that passes 65536",
                   FakeReply::status(404).chunk(k40).chunk(k40).unstated(), k40, 80'000});
  // The error cap is inclusive: a body of exactly 65536 bytes is kept in full.
  cases.push_back({"500 of exactly 65536", FakeReply::status(500, std::string(65'536, 'e')),
                   std::string(65'536, 'e'), 65'536});
  for (auto& c : cases) {
    auto t = std::make_shared<FakeTransport>(clock);
    t->push(c.reply);
    ApiClient cl("https://api.test", {}, creds, clock, t);
    auto r = api_send(cl, req);
    if (c.body) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->body, *c.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), ApiError::too_large("/files", 1000)) << c.name;
    }
    // A reply over its cap is not retried.
    EXPECT_EQ(t->calls(), 1u) << c.name;
    EXPECT_EQ(t->bytes_delivered(), c.delivered) << c.name;
  }
}

TEST_F(ApiClientTest, ConcurrentCallsArePacedAndLimited) {
  // A call first takes one of two permits, then reserves a start slot, and keeps the permit until
  // its body is read. The gates hold the first two replies open, so the test decides when a permit
  // comes back.
  auto client = make();
  auto gate1 = std::make_shared<Gate>();
  auto gate2 = std::make_shared<Gate>();
  fake->push(FakeReply::status(200, "1").hold(gate1));
  fake->push(FakeReply::status(200, "2").hold(gate2));
  fake->push(FakeReply::status(200, "3"));

  // Sized before the threads start and not resized, so each thread writes only its own element
  // without a lock. The results are read after the joins.
  std::vector<std::optional<std::string>> bodies(3);
  auto call = [&](int i) {
    auto r = api_send(*client, get("/papers/" + std::to_string(i)));
    if (r) bodies[i] = r->body;
  };
  std::jthread a([&] { call(0); });
  // Fixes the order: the first call must own the slot at 0 ms before the second asks for one.
  ASSERT_TRUE(fake->wait_for_calls(1));
  std::jthread b([&] { call(1); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the second waits for its start slot
  std::jthread c([&] { call(2); });
  clock->advance(200ms);
  ASSERT_TRUE(fake->wait_for_calls(2));
  // Both permits are taken: the third call cannot start yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake->calls(), 2u);
  EXPECT_EQ(clock->sleepers(), 0);  // not even waiting for a start slot
  gate1->open();  // the first reads its body and gives its permit back
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the third now waits for its slot
  EXPECT_EQ(fake->calls(), 2u);
  // The third call's slot is 200 ms after the second's, at 400 ms, although its permit came back
  // earlier.
  clock->advance(200ms);
  ASSERT_TRUE(fake->wait_for_calls(3));
  gate2->open();
  a.join();
  b.join();
  c.join();
  auto sent = fake->sent();
  EXPECT_EQ(sent[0].at_ms, 0u);
  EXPECT_EQ(sent[1].at_ms, 200u);
  EXPECT_EQ(sent[2].at_ms, 400u);
  for (auto& body : bodies) EXPECT_TRUE(body);
}

// The clock is never advanced, so the stop token is the only thing that can end the back-off. The
// call then reports the cancellation, not the 503 it had already received, and sends nothing more.
TEST_F(ApiClientTest, StopEndsAWaitingCall) {
  auto client = make();
  fake->set_default(FakeReply::status(503));
  ApiRequest req = get("/papers/9");
  req.retry_on_503 = true;
  std::stop_source stop;
  std::optional<Result<ApiResponse, ApiError>> out;
  std::jthread t([&] { out = api_send(*client, req, stop.get_token()); });
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // in its back-off
  stop.request_stop();
  t.join();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error(), ApiError::network("/papers/9", "cancelled"));
  EXPECT_EQ(fake->calls(), 1u);
}

TEST(ApiRetry, RetryAfterValues) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Millis> delay;
  };
  // Only whole seconds count, with an optional plus sign and blanks around them; dates, fractions
  // and negative numbers give no delay. The first matching header decides even when it is
  // unreadable. A number too big for 64 bits is rejected, whereas 18446744073709551615 still fits
  // and its milliseconds are held at the maximum.
  const std::vector<Case> cases = {
      {{{"Retry-After", "3"}}, 3s},
      {{{"retry-after", "300"}}, 300s},
      {{{"Retry-After", " 7 "}}, 7s},
      {{{"Retry-After", "\t7"}}, 7s},
      {{{"Retry-After", "+5"}}, 5s},
      {{{"Retry-After", "0"}}, 0s},
      {{{"Retry-After", "-5"}}, std::nullopt},
      {{{"Retry-After", "5.0"}}, std::nullopt},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"Retry-After", ""}}, std::nullopt},
      {{{"Retry-After", "+"}}, std::nullopt},
      {{{"Retry-After", "5\x01"}}, std::nullopt},
      {{{"Retry-After", "5\xC3\xA9"}}, std::nullopt},
      {{{"Retry-After", "99999999999999999999"}}, std::nullopt},
      {{{"Retry-After", "18446744073709551615"}}, Millis::max()},
      {{{"Retry-After", "x"}, {"Retry-After", "4"}}, std::nullopt},
      {{{"Retry-After", "4"}, {"Retry-After", "x"}}, 4s},
      {{{"Other", "4"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h(c.headers.begin(), c.headers.end());
    EXPECT_EQ(parse_retry_after(h), c.delay) << h[0].second;
  }
}

TEST(ApiRetry, DelaysAreCappedAndNeverOverflow) {
  auto clock = std::make_shared<ManualClock>();
  auto creds = std::make_shared<FakeCredentials>();
  auto t = std::make_shared<FakeTransport>();
  ApiClient client("https://api.test", {}, creds, clock, t);
  // A server's delay is used as it stands up to a cap of 120 s, so 300 s becomes 120 s, and zero
  // means no wait. The attempt number plays no part in it.
  EXPECT_EQ(retry_delay(client, 0, 3s), 3s);
  EXPECT_EQ(retry_delay(client, 0, 300s), 120s);
  EXPECT_EQ(retry_delay(client, 0, 0s), 0s);
  EXPECT_EQ(retry_delay(client, 0, Millis::max()), 120s);
  // Jitter is random, so the bounds are tried over many draws.
  for (int i = 0; i < 50; ++i) {
    Millis first = retry_delay(client, 0, std::nullopt);
    EXPECT_GE(first, 250ms);
    EXPECT_LT(first, 500ms);
    // Doubling 500 ms this many times would overflow long before the end. The delay has to stop at
    // 30 s, and jitter then leaves between 15 and 30 s.
    Millis late = retry_delay(client, 4'000'000'000u, std::nullopt);
    EXPECT_GE(late, 15s);
    EXPECT_LT(late, 30s);
  }
  ApiSettings huge;
  // Here the cap gives no protection, as it is the largest value itself. The doubling must stick
  // at the maximum; a wrapped product would fall below the half that jitter can leave.
  huge.retry_base_delay = Millis::max();
  huge.retry_max_delay = Millis::max();
  huge.request_spacing = Millis::max();
  ApiClient extreme("https://api.test", huge, creds, clock, t);
  Millis d = retry_delay(extreme, 10, std::nullopt);
  EXPECT_GE(d, Millis(Millis::max().count() / 2));
  ApiSettings negative;
  // Negative settings count as zero, both for the back-off and for the cap on a server's delay,
  // which turns the 5 s below into no wait.
  negative.retry_base_delay = Millis(-5);
  negative.retry_after_cap = Millis(-5);
  ApiClient neg("https://api.test", negative, creds, clock, t);
  EXPECT_EQ(retry_delay(neg, 3, std::nullopt), 0ms);
  EXPECT_EQ(retry_delay(neg, 3, 5s), 0ms);
}

TEST_F(ApiClientTest, PacerSaturatesAtTheEndOfTime) {
  ApiSettings s;
  s.request_spacing = Millis::max();
  auto client = make("https://api.test", s);
  fake->set_default(FakeReply::status(200));
  // The first call starts at once; it is the following slot that lands at the far end of the
  // clock's range.
  ASSERT_TRUE(api_send(*client, get("/a")));  // reserves a slot at the end of time
  std::stop_source stop;
  std::optional<Result<ApiResponse, ApiError>> out;
  std::jthread t([&] { out = api_send(*client, get("/b"), stop.get_token()); });
  // A slot time that wrapped round would lie in the past, and the call would start without ever
  // sleeping.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  stop.request_stop();
  t.join();
  ASSERT_TRUE(out && !*out);
  EXPECT_EQ(out->error().text, "cancelled");
}

TEST_F(ApiClientTest, GetJsonReadsRecords) {
  // One client sends all the requests below, so each after the first must wait for its slot.
  clock->set_auto_advance(true);
  auto client = make();
  fake->push(FakeReply::json(200, R"({"id":7,"title":"Attention"})"));
  auto paper = api_get_json<Paper>(*client, "/papers/7", {}, deserialize_paper);
  ASSERT_TRUE(paper) << paper.error().display();
  EXPECT_EQ(paper->id, 7);
  EXPECT_EQ(paper->title, "Attention");

  // A record reader: the body must hold nothing after the record.
  auto read_id = [](json::Reader& r) -> json::JResult<int64_t> { return r.read_i64(); };
  fake->push(FakeReply::json(200, "42"));
  auto id = api_get_json<int64_t>(*client, "/count", {{"q", "x"}}, read_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 42);
  fake->push(FakeReply::json(200, "42 43"));
  auto trailing = api_get_json<int64_t>(*client, "/count", {{"q", "x"}}, read_id);
  // The reader is content after 42 and leaves the rest untouched, so the check for leftover text
  // has to come from api_get_json.
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, ApiError::Kind::Unexpected);
  EXPECT_EQ(trailing.error().url, "/count");
  EXPECT_NE(trailing.error().text.find("trailing"), std::string::npos);

  fake->push(FakeReply::json(200, R"({"id":"seven"})"));
  auto bad = api_get_json<Paper>(*client, "/papers/7", {}, deserialize_paper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ApiError::Kind::Unexpected);
  EXPECT_NE(bad.error().display().find("unexpected response from /papers/7: "), std::string::npos);
  // The text says where decoding failed, which helps to find the bad field in a long reply.
  EXPECT_NE(bad.error().text.find("at line 1 column"), std::string::npos);

  fake->push(FakeReply::status(404));
  auto missing = api_get_json<Paper>(*client, "/papers/8", {}, deserialize_paper);
  ASSERT_FALSE(missing);
  // The status is judged before the body is decoded, so this is not reported as an unexpected
  // response; 404 also has its own error in place of the general HTTP one.
  EXPECT_EQ(missing.error(), ApiError::not_found("/papers/8"));
}
