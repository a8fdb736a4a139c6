#include <gtest/gtest.h>

#include <chrono>

#include "core/api/curl_transport.h"
#include "core/api/probe.h"
#include "support/http_fixture.h"

using namespace mo;
using namespace mo::api;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using namespace std::chrono_literals;

namespace {

// Runs the probe and checks it ended at its limit rather than waiting on:
// without the limit these exchanges would never end. The margin is wide
// because a loaded two-core machine can keep the test from running for a
// while after the transport has given up.
bool timed_probe(HttpTransport& t, const std::string& url, Millis limit) {
  auto start = std::chrono::steady_clock::now();
  bool r = probe_reachable(t, url, limit);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, limit + 3s) << url;
  return r;
}

}  // namespace

TEST(Probe, AnyReplyMeansReachable) {
  HttpFixture http;
  CurlTransport curl;
  http.reply("/", 503, "down for maintenance");
  http.reply("/moved", 302, "", {{"Location", "https://elsewhere.example/"}});
  http.reply("/gone", 404);
  EXPECT_TRUE(timed_probe(curl, http.url("/"), 5s));
  EXPECT_TRUE(timed_probe(curl, http.url("/moved"), 5s));
  EXPECT_TRUE(timed_probe(curl, http.url("/gone"), 5s));
  auto seen = http.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.method, "HEAD");
}

TEST(Probe, NoAnswerMeansUnreachableWithinTheLimit) {
  CurlTransport curl;
  // Nothing listens.
  EXPECT_FALSE(timed_probe(curl, "http://127.0.0.1:" + std::to_string(mo::testing::closed_port()) + "/", 1s));
  // A listener that accepts and never answers.
  mo::testing::SilentListener silent;
  EXPECT_FALSE(timed_probe(curl, silent.url("/"), 1s));
  // A server that reads the request and never replies.
  HttpFixture http;
  http.on("/", [&](const ReceivedRequest&, Response&) { http.stall(); });
  EXPECT_FALSE(timed_probe(curl, http.url("/"), 1s));
  // Not an address the probe can use.
  EXPECT_FALSE(probe_reachable(curl, "ftp://127.0.0.1/", 1s));
}
