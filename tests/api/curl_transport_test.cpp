/*
 * Tests the libcurl transport by itself against local servers, including ones that stall, cut a
 * body short or never answer. Most tests collect the reply through perform_buffered, while the
 * last supplies its own sink to stop an exchange from inside. They check that a request goes out
 * as given, that any status counts as a delivered reply, and that failures come back as one of a
 * few kinds the callers can act on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/api/curl_transport.h"
#include "support/http_fixture.h"

using namespace mo;
using namespace mo::api;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using namespace std::chrono_literals;

namespace {

// The test servers speak plain http, which the transport refuses unless the request allows it. The
// 10 s limit keeps a stuck exchange from hanging the run.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.allow_http = true;
  r.total_timeout = 10s;
  return r;
}

class CurlTransportTest : public ::testing::Test {
 protected:
  // Declared before the transport and therefore destroyed after it, so the server is still there
  // while libcurl lets go of its connections.
  HttpFixture http;
  CurlTransport curl;
};

}  // namespace

TEST_F(CurlTransportTest, DeliversStatusHeadersLengthAndBodyAndSendsTheRequestAsGiven) {
  http.on("/echo", [](const ReceivedRequest& req, Response& res) {
    res.status = 201;
    res.set_header("X-One", "1");
    res.set_header("Retry-After", "7");
    res.set_content("got " + req.body, "text/plain");
  });
  HttpRequest req = get(http.url("/echo?a=1&b=two"));
  req.method = "POST";
  req.headers = {{"Authorization", "Bearer abc"}, {"X-Empty", ""}};
  req.body = "payload";
  auto r = perform_buffered(curl, req, 1 << 20);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 201);
  // Looked up in lower case though the handler set it as Retry-After: header names match in any
  // case.
  EXPECT_EQ(r->head.header("retry-after"), "7");
  // "got " and "payload" make 4 + 7 = 11 bytes.
  EXPECT_EQ(r->head.content_length, 11u);
  EXPECT_EQ(r->body, "got payload");

  auto seen = http.requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?a=1&b=two");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");
  // libcurl's own additions are switched off: no 100-continue, no form type.
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
}

TEST_F(CurlTransportTest, MethodsWithAndWithoutBodies) {
  http.reply("/m", 200, "0123456789");
  HttpRequest head = get(http.url("/m"));
  head.method = "HEAD";
  auto h = perform_buffered(curl, head, 100);
  ASSERT_TRUE(h) << h.error().message;
  // A HEAD reply states the length a GET would have, with no body behind it. The transport must
  // report the 10 and not wait for those bytes.
  EXPECT_EQ(h->head.content_length, 10u);
  EXPECT_EQ(h->body, "");

  HttpRequest del = get(http.url("/m"));
  del.method = "DELETE";
  ASSERT_TRUE(perform_buffered(curl, del, 100));

  HttpRequest put = get(http.url("/m"));
  put.method = "PUT";
  put.headers = {{"Content-Type", "application/json"}};
  put.body = "{}";
  ASSERT_TRUE(perform_buffered(curl, put, 100));

  auto seen = http.requests("/m");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "DELETE");
  // A DELETE without a body must go out empty, with nothing left over from the exchange before it
  // on the same transport.
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
}

TEST_F(CurlTransportTest, RedirectIsHandedOverNotFollowed) {
  http.reply("/from", 302, "", {{"Location", http.url("/to")}});
  http.reply("/to", 200, "followed");
  auto r = perform_buffered(curl, get(http.url("/from")), 1000);
  // A 302 is a success at this level; whether to go on to the new address is left to the caller.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.status, 302);
  EXPECT_EQ(r->head.header("Location"), http.url("/to"));
  EXPECT_TRUE(http.requests("/to").empty());
}

TEST_F(CurlTransportTest, ChunkedBodyHasNoStatedLength) {
  http.on("/chunked", [](const ReceivedRequest&, Response& res) {
    HttpFixture::chunked(res, std::string(100'000, 'c'), 7000);
  });
  auto r = perform_buffered(curl, get(http.url("/chunked")), 1 << 20);
  ASSERT_TRUE(r) << r.error().message;
  // The missing length is told as absent, not as zero, so that a caller with a cap knows it has to
  // count the bytes itself.
  EXPECT_FALSE(r->head.content_length);
  EXPECT_EQ(r->body.size(), 100'000u);
}

TEST_F(CurlTransportTest, RefusesSchemesAndHeaderValuesBeforeConnecting) {
  http.reply("/x", 200, "x");
  struct Case {
    std::string name;
    HttpRequest req;
  };
  HttpRequest plain = get(http.url("/x"));
  plain.allow_http = false;
  // allow_http is set here, and on the file request too, yet both are refused: the flag adds plain
  // http and no other scheme.
  HttpRequest ftp = get("ftp://127.0.0.1:" + std::to_string(http.port()) + "/x");
  HttpRequest file = get("file:///etc/passwd");
  HttpRequest crlf = get(http.url("/x"));
  crlf.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  HttpRequest nul = get(http.url("/x"));
  // The length of 3 is given because the literal would otherwise end at the NUL and leave a
  // harmless "a".
  nul.headers = {{"X-Id-Token", std::string("a\0b", 3)}};
  HttpRequest del = get(http.url("/x"));
  del.headers = {{"X-Id-Token", "a\x7f"}};
  HttpRequest bad_name = get(http.url("/x"));
  bad_name.headers = {{"Bad Name", "v"}};
  for (const auto& c : std::vector<Case>{{"plain http", plain},
                                         {"ftp", ftp},
                                         {"file", file},
                                         {"CR LF in value", crlf},
                                         {"NUL in value", nul},
                                         {"DEL in value", del},
                                         {"space in name", bad_name}}) {
    auto r = perform_buffered(curl, c.req, 100);
    ASSERT_FALSE(r) << c.name;
    // InvalidRequest is the kind the client does not retry, which suits requests that would fail
    // the same way each time.
    EXPECT_EQ(r.error().kind, TransportError::Kind::InvalidRequest) << c.name;
  }
  // A tab is a legal byte of a header value.
  HttpRequest tab = get(http.url("/x"));
  tab.headers = {{"X-Tab", "a\tb"}};
  EXPECT_TRUE(perform_buffered(curl, tab, 100));
  // The one request is the tab case, so nothing from the refused cases reached the server.
  EXPECT_EQ(http.requests("/x").size(), 1u);
}

TEST_F(CurlTransportTest, FailuresAreTold) {
  // Nothing listens: a failed connection set-up.
  std::string nowhere = "http://127.0.0.1:" + std::to_string(mo::testing::closed_port()) + "/";
  auto refused = perform_buffered(curl, get(nowhere), 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Connect);
  // The short description depends on the kind of failure and leaves out libcurl's own wording.
  EXPECT_EQ(describe_network_error(refused.error()), "could not connect");

  // A listener that never answers: the total limit runs out.
  mo::testing::SilentListener silent;
  HttpRequest slow = get(silent.url("/"));
  slow.total_timeout = 300ms;
  auto timed = perform_buffered(curl, slow, 100);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, TransportError::Kind::Timeout);
  EXPECT_EQ(describe_network_error(timed.error()), "timed out");

  // A body that stops short of its stated length.
  http.on("/short", [](const ReceivedRequest&, Response& res) {
    HttpFixture::lie_about_length(res, 1000, std::string(10, 's'));
  });
  // The server promises 1000 bytes and sends 10. Without an error the caller would take the
  // fragment for the whole body. The cap of 10000 is above both, so it is not what ends the
  // exchange.
  auto short_body = perform_buffered(curl, get(http.url("/short")), 10'000);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind, TransportError::Kind::Other);
  EXPECT_EQ(describe_network_error(short_body.error()), "request failed");
  // The message must not name the host that was contacted.
  EXPECT_EQ(short_body.error().message.find("127.0.0.1"), std::string::npos);
}

TEST_F(CurlTransportTest, ReadLimitEndsASilentBody) {
  http.on("/stall", [this](const ReceivedRequest&, Response& res) {
    http.stall_mid_body(res, 1000, "first bytes");
  });
  HttpRequest req = get(http.url("/stall"));
  // The read limit is about silence within the body and is separate from the total limit, which
  // stays at 10 s. The first bytes do arrive, so the connection itself has worked.
  req.read_timeout = 300ms;
  auto r = perform_buffered(curl, req, 10'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Timeout);
}

TEST_F(CurlTransportTest, StopTokenEndsARunningExchange) {
  http.on("/hang", [this](const ReceivedRequest&, Response&) { http.stall(); });
  std::stop_source stop;
  // Stops from a second thread, because perform_buffered blocks this one. The delay of 100 ms
  // gives the exchange time to get under way.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // A 60 s limit: only the stop token can end this exchange within the test.
  HttpRequest req = get(http.url("/hang"));
  req.total_timeout = 60s;
  auto r = perform_buffered(curl, req, 100, stop.get_token());
  ASSERT_FALSE(r);
  // A stop has its own kind, so callers can tell it from a timeout and need not retry it.
  EXPECT_EQ(r.error().kind, TransportError::Kind::Aborted);
  EXPECT_EQ(r.error().message, "cancelled");
}

TEST_F(CurlTransportTest, SinkCanStopAfterTheHeadWithoutReadingTheBody) {
  http.reply("/big", 200, std::string(500'000, 'b'));
  struct HeadOnly : BodySink {
    std::optional<uint64_t> length;
    uint64_t bytes = 0;
    bool on_head(const HttpResponseHead& h) override {
      length = h.content_length;
      // Returning false ends the exchange before any body is handed over. The length is saved
      // first because the failed result carries no head.
      return false;
    }
    bool on_data(std::string_view c) override {
      bytes += c.size();
      return true;
    }
  } sink;
  auto r = curl.perform(get(http.url("/big")), sink);
  ASSERT_FALSE(r);
  // The transport reports just Aborted, as it does for a stop token, so a sink that refuses has to
  // remember its own reason.
  EXPECT_EQ(r.error().kind, TransportError::Kind::Aborted);
  EXPECT_EQ(sink.length, 500'000u);
  EXPECT_EQ(sink.bytes, 0u);
}
