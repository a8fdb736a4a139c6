// The mock site and API as the program's own HTTP transport sees them.
#include <gtest/gtest.h>

#include <string>

#include "core/api/curl_transport.h"
#include "core/base/json.h"
#include "core/mock/mock_api.h"
#include "mock/png_check.h"
#include "mock/site_fixture.h"

using namespace mo;
using namespace mo::mock;
using namespace std::chrono_literals;

namespace {

// Sends requests to the fixture's running site through the program's own transport, so header
// handling, status and body are checked as the program receives them. Most tests go through get or
// post_project, which add a bearer header; fetch sends just the headers it is given, for the cases
// where that header matters.
class MockSiteOverCurl : public mo::mock::testing::MockSiteFixture {
 protected:
  api::BufferedResponse fetch(std::string_view path, api::Headers headers,
                              std::string_view method = "GET", std::string body = "") {
    api::HttpRequest request;
    request.method = std::string(method);
    request.url = url(path);
    request.headers = std::move(headers);
    request.body = std::move(body);
    // The site's address is plain http on loopback, so the request has to permit it.
    request.allow_http = true;
    request.total_timeout = 10s;
    // The last argument is the limit for the buffered body, 1 << 20 or 1048576 bytes. A transport
    // failure is reported here and gives an empty response, so the caller's own checks fail
    // instead of reading a missing reply.
    auto reply = api::perform_buffered(curl, request, 1 << 20);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    return reply ? *reply : api::BufferedResponse{};
  }
  api::BufferedResponse get(std::string_view path) {
    return fetch(path, {{"Authorization", "Bearer mock-client"}});
  }
  api::BufferedResponse post_project(std::string body) {
    return fetch("/api/projects",
                 {{"Authorization", "Bearer mock-client"}, {"Content-Type", "application/json"}},
                 "POST", std::move(body));
  }

  api::CurlTransport curl;
};

json::SortedJson body_json(const api::BufferedResponse& reply) {
  // Parsing without exceptions turns a malformed body into a discarded value, which is_object()
  // then reports as false.
  return json::SortedJson::parse(reply.body, nullptr, false);
}

}  // namespace

TEST_F(MockSiteOverCurl, TranscriptWindowFollowsTheOffset) {
  struct Case {
    std::string offset;
    uint64_t expected_offset;
    std::string markdown;
  };
  const std::string whole(mock_transcript_text());
  // The transcript has 136 characters. Offset 107 leaves the last 29, 200 lies past the end and
  // gives empty text with the offset echoed, and a negative or non-numeric offset counts as 0.
  // Each window runs to the end, so next_offset is null.
  const Case cases[] = {
      {"107", 107, "![Figure 1](images/fig1.png)\n"},
      {"200", 200, ""},
      {"-1", 0, whole},
      {"abc", 0, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto reply = get("/api/papers/1/transcript?offset=" + c.offset);
    EXPECT_EQ(reply.head.status, 200);
    EXPECT_EQ(reply.head.header("content-type"), "application/json");
    auto body = body_json(reply);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_EQ(body["markdown"], c.markdown);
    EXPECT_EQ(body["offset"], c.expected_offset);
    EXPECT_EQ(body["total_chars"], 136);
    EXPECT_TRUE(body["next_offset"].is_null());
    EXPECT_EQ(body["status"], "succeeded");
  }
  EXPECT_EQ(body_json(get("/api/papers/1/transcript?offset=107"))["markdown"].get<std::string>().size(),
            29u);
}

TEST_F(MockSiteOverCurl, BearerHeaderNameIgnoresCaseButTheSchemeDoesNot) {
  auto lower_name = fetch("/api/auth/me", {{"authorization", "Bearer x"}});
  EXPECT_EQ(lower_name.head.status, 200);
  EXPECT_EQ(lower_name.body, R"({"id":1,"mcp_request_limit":100,"plan_tier":"free"})");

  // A lower-case scheme is refused in the same way as no header at all.
  for (const api::Headers& refused : {api::Headers{{"Authorization", "bearer x"}}, api::Headers{}}) {
    auto reply = fetch("/api/auth/me", refused);
    EXPECT_EQ(reply.head.status, 401);
    EXPECT_EQ(reply.head.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"detail":"Not authenticated"})");
  }
}

TEST_F(MockSiteOverCurl, UnknownApiPathsAreJson404) {
  // "/api" alone names no resource, and "07" is not accepted as a project id. Both requests carry
  // the bearer header, as without it the answer would be 401.
  for (std::string_view path : {"/api", "/api/projects/07"}) {
    SCOPED_TRACE(path);
    auto reply = get(path);
    EXPECT_EQ(reply.head.status, 404);
    EXPECT_EQ(reply.head.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"detail":"Not found"})");
  }
}

TEST_F(MockSiteOverCurl, ProjectCreationChecksTheNameAndRemembersNothing) {
  auto blank = post_project(R"({"name":"   "})");
  EXPECT_EQ(blank.head.status, 422);
  EXPECT_EQ(blank.body, R"({"detail":[{"msg":"name must not be empty"}]})");

  // The name is trimmed before it is compared, so " Taken " still conflicts, just as three spaces
  // above count as empty.
  auto taken = post_project(R"({"name":" Taken "})");
  EXPECT_EQ(taken.head.status, 409);
  EXPECT_EQ(taken.body, R"({"detail":"A project with that name exists"})");

  auto created = post_project(R"({"name":"  Optics reading  "})");
  EXPECT_EQ(created.head.status, 200);
  auto project = body_json(created);
  EXPECT_EQ(project["id"], 99);
  EXPECT_EQ(project["name"], "Optics reading");

  // Read after the successful creation: the list still holds just the fixed project, so the new
  // one with id 99 was not stored.
  auto list = body_json(get("/api/projects"));
  ASSERT_EQ(list["projects"].size(), 1u);
  EXPECT_EQ(list["projects"][0]["name"], "Mock project");
}

TEST_F(MockSiteOverCurl, FigureDecodesAsOneOpaqueRedPixel) {
  auto reply = get("/api/papers/1/images/fig1.png");
  EXPECT_EQ(reply.head.status, 200);
  EXPECT_EQ(reply.head.header("content-type"), "image/png");
  EXPECT_EQ(reply.head.content_length, 70u);
  auto png = mo::mock::testing::decode_png(reply.body);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1u);
  EXPECT_EQ(png->height, 1u);
  // One row is a filter byte of 0 and then the red, green, blue and alpha bytes ff 00 00 ff. The
  // length 5 must be given because the literal starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(png->rows, std::string("\x00\xff\x00\x00\xff", 5));
}

TEST_F(MockSiteOverCurl, UserAgentIsRecordedAndTheAttachmentNamed) {
  auto reply = fetch("/ua", {{"User-Agent", "Mozilla/5.0 MorsellaDesktop-test"}});
  EXPECT_EQ(reply.head.status, 200);
  EXPECT_EQ(reply.body, "ok");
  // Exactly one entry, equal to the header sent, shows that the transport passes the caller's user
  // agent on unchanged.
  EXPECT_EQ(mock_site_user_agents(*site),
            std::vector<std::string>{"Mozilla/5.0 MorsellaDesktop-test"});

  auto download = fetch("/smoke-download.txt?from=page", {});
  EXPECT_EQ(download.head.header("content-disposition"),
            "attachment; filename=\"smoke-download.txt\"");
  EXPECT_EQ(download.body, "attachment body");
  EXPECT_EQ(fetch("/smoke-download.txt/", {}).head.status, 404);
}
