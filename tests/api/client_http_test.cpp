/*
 * Runs ApiClient over real libcurl against an HTTP server on this machine, to check rules that
 * depend on actual bytes and connections: body caps, redirects and the refusal of plain http to
 * other hosts. A counting transport sits between the client and libcurl, and the server keeps the
 * requests it received. Together they show whether a call was refused before connecting, after the
 * head, or part-way through the body.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/api/client.h"
#include "core/api/curl_transport.h"
#include "support/fake_credentials.h"
#include "support/http_fixture.h"

using namespace mo;
using namespace mo::api;
using mo::testing::FakeCredentials;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;

namespace {

// Counts what passes through the real transport.
class CountingTransport final : public HttpTransport {
 public:
  explicit CountingTransport(TransportPtr inner) : inner_(std::move(inner)) {}
  Result<Unit, TransportError> perform(const HttpRequest& req, BodySink& sink,
                                       std::stop_token stop) override {
    ++exchanges;
    // Wraps the caller's sink for one exchange. It borrows both the sink and the counter by
    // reference and lives on this stack frame, which is enough because perform has returned before
    // the frame goes. The inner sink's answers are passed on unchanged, so its refusals still stop
    // libcurl.
    struct Counting : BodySink {
      BodySink& inner;
      std::atomic<uint64_t>& bytes;
      Counting(BodySink& s, std::atomic<uint64_t>& b) : inner(s), bytes(b) {}
      bool on_head(const HttpResponseHead& h) override { return inner.on_head(h); }
      bool on_data(std::string_view c) override {
        bytes += c.size();
        return inner.on_data(c);
      }
    } counting(sink, body_bytes);
    return inner_->perform(req, counting, stop);
  }
  // Raised before the inner transport runs, so a failed exchange counts too.
  std::atomic<int> exchanges{0};
  std::atomic<uint64_t> body_bytes{0};

 private:
  TransportPtr inner_;
};

class ApiClientHttpTest : public ::testing::Test {
 protected:
  HttpFixture http;
  std::shared_ptr<CountingTransport> transport =
      std::make_shared<CountingTransport>(make_curl_transport());
  std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();

  std::unique_ptr<ApiClient> client(std::string base) {
    ApiSettings s;
    // The clock here is the real one, so the usual gap between starts would cost real time.
    s.request_spacing = Millis(0);
    return std::make_unique<ApiClient>(base, s, creds, make_system_clock(), transport);
  }
  ApiRequest get(std::string path, uint64_t cap) {
    ApiRequest r;
    r.path = std::move(path);
    r.max_body_bytes = cap;
    return r;
  }
};

}  // namespace

TEST_F(ApiClientHttpTest, StatedLengthOverTheCapIsRefusedUnread) {
  constexpr uint64_t kCap = 256 * 1024;
  // One byte over, 262145 against a cap of 262144; the reply below is exactly at the cap and must
  // pass.
  http.reply("/over", 200, std::string(kCap + 1, 'o'));
  http.reply("/exact", 200, std::string(kCap, 'e'));
  auto api = client(http.base_url() + "/");

  auto over = api_send(*api, get("/over", kCap));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ApiError::too_large("/over", kCap));
  // The stated length alone decides, so the refusal comes at the head with no body byte handed
  // over. The single exchange shows that it is not retried either.
  EXPECT_EQ(transport->body_bytes, 0u);
  EXPECT_EQ(transport->exchanges, 1);

  auto exact = api_send(*api, get("/exact", kCap));
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->body.size(), kCap);

  // The request as the service sees it.
  auto seen = http.requests("/exact");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[0].header("X-MO-Client"), "mo-desktop/0.1.1");
}

TEST_F(ApiClientHttpTest, ChunkedErrorBodyIsCutUnderTheErrorCap) {
  http.on("/broken", [](const ReceivedRequest&, Response& res) {
    res.status = 500;
    HttpFixture::chunked(res, std::string(200'000, 'e'), 10'000, "text/plain");
  });
  auto api = client(http.base_url());
  // The request's cap of 1048576 is well above the 200000 bytes sent, so the cut can only come
  // from the separate cap on error bodies.
  auto r = api_send(*api, get("/broken", 1 << 20));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 500);
  EXPECT_GT(r->body.size(), 0u);
  // Where the cut falls depends on the pieces libcurl hands over, so a range is checked and not an
  // exact size.
  EXPECT_LT(r->body.size(), kErrorBodyCap);
  EXPECT_EQ(r->body, std::string(r->body.size(), 'e'));

  // Through the checked form the body is dropped and the status is the error.
  auto checked = api_send_checked(*api, "/broken");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), ApiError::http(500, "/broken"));
}

TEST_F(ApiClientHttpTest, RedirectIsAReplyNotFollowed) {
  http.reply("/moved", 301, "", {{"Location", http.url("/target")}});
  http.reply("/target", 200, "should not be fetched");
  auto api = client(http.base_url());
  auto r = api_send(*api, get("/moved", 1000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  // The target does exist on the server, so a followed redirect would leave a request there.
  EXPECT_TRUE(http.requests("/target").empty());
  auto checked = api_send_checked(*api, "/moved");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), ApiError::http(301, "/moved"));
}

TEST_F(ApiClientHttpTest, PlainHttpToAnotherHostIsRefusedWithoutConnecting) {
  http.reply("/me", 200, "{}");
  // 0.0.0.0 would reach this machine, but it is not a loopback name.
  auto refused = client("http://0.0.0.0:" + std::to_string(http.port()));
  auto r = api_send(*refused, get("/me", 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::Network);
  // Zero exchanges places the refusal in the client, ahead of the transport's own check of the
  // scheme.
  EXPECT_EQ(transport->exchanges, 0);
  EXPECT_TRUE(http.requests().empty());
  // The same service over a loopback name is reached.
  auto ok = api_send(*client("http://localhost:" + std::to_string(http.port())), get("/me", 1000));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(http.requests("/me").size(), 1u);
}
