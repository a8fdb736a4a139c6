/*
 * Checks the mock API layer by layer: its fixed data, the routing of a path and query to a reply,
 * the handling of a whole request, and the writing of a reply to a socket. Routing is tested
 * directly and again through `answer_mock_api_request`, which adds the bearer check and the
 * handling of POST. That function takes the raw request together with the path and query already
 * split off, so the tests pass both. Replies are compared byte for byte, including the order of
 * JSON keys. The API keeps no state, so the tests need no set-up and no order.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/mock/mock_api.h"
#include "mock/png_check.h"

using namespace mo::mock;

namespace {

// Ends with its own line break, so it can be joined into a request head as a complete line. The
// token itself does not matter; the header test below passes with another one.
const std::string kAuth = "Authorization: Bearer t0k3n\r\n";

// The last line break makes the blank line that ends the head. `method` goes in unchanged, so that
// lower-case and unusual methods can be tried.
std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + kAuth +
         "\r\n";
}

// The body starts right after the blank line, and no Content-Length is sent: the mock takes
// whatever follows the head.
std::string post_projects(std::string_view body) {
  return "POST /api/projects HTTP/1.1\r\nContent-Type: application/json\r\n" + kAuth + "\r\n" +
         std::string(body);
}

// Compact JSON with its keys in sorted order, exactly as the mock must send it. It is used for the
// paper's own reply and again inside the project's list of papers.
const std::string kPaper =
    R"({"abstract":"Why the sky is blue.","arxiv_id":"2301.00001","authors":"A. Author, B. Author",)"
    R"("categories":"physics.optics","citation_count":3,"created_at":"2023-01-01T00:00:00Z","id":1,)"
    R"("source":"arxiv","title":"Mock paper on Rayleigh scattering"})";

}  // namespace

TEST(MockApi, FixedDataIsExact) {
  // The text is plain ASCII, so these 136 bytes are also the 136 characters that the transcript
  // replies give as `total_chars`.
  EXPECT_EQ(mock_transcript_text().size(), 136u);
  EXPECT_EQ(mock_transcript_text(),
            "# Mock paper on Rayleigh scattering\n\nWhy the sky is blue, in one paragraph.\n\n"
            "## Method\n\nWe count photons.\n\n![Figure 1](images/fig1.png)\n");
  EXPECT_EQ(mock_export_text(),
            "@article{mock2023,\n  title = {Mock paper on Rayleigh scattering}\n}\n");
  EXPECT_EQ(mock_export_text().size(), 67u);
  EXPECT_EQ(mock_figure_png().size(), 70u);
  EXPECT_EQ(mo::json::to_compact(mock_paper_json()), kPaper);
}

TEST(MockApi, FigureIsOneOpaqueRedPixel) {
  auto png = mo::mock::testing::decode_png(mock_figure_png());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1u);
  EXPECT_EQ(png->height, 1u);
  // The length is given because the data begins with a zero byte; built from the bare literal, the
  // string would be empty.
  EXPECT_EQ(png->rows, std::string("\x00\xff\x00\x00\xff", 5));  // filter 0, then R G B A
}

TEST(MockApi, EveryRouteAnswersItsFixedReply) {
  struct Case {
    std::string path;
    std::string query;
    uint16_t status;
    std::string type;
    std::string body;
  };
  const std::string json = "application/json";
  const std::string not_found = R"({"detail":"Not found"})";
  const std::string project_list =
      R"({"next_cursor":null,"projects":[{"created_at":"2023-01-01T00:00:00Z","description":null,)"
      R"("id":7,"name":"Mock project","paper_count":1}],"total":1})";
  const Case cases[] = {
      {"/api/projects", "limit=1&cursor=abc", 200, json, project_list},
      {"/api///projects//", "", 200, json, project_list},  // slashes at either end are ignored
      {"/api/projects/7", "", 200, json,
       R"({"created_at":"2023-01-01T00:00:00Z","id":7,"name":"Mock project","next_cursor":null,)"
       R"("paper_count":1,"papers":[)" + kPaper + R"(],"role":"owner"})"},
      {"/api/papers/1", "", 200, json, kPaper},
      {"/api/auth/me", "", 200, json, R"({"id":1,"mcp_request_limit":100,"plan_tier":"free"})"},
      {"/api/auth/session", "", 200, json,
       R"({"assistant_turn":false,"member":true,"user_id":1})"},
      {"/api/projects/7/export", "", 200, "text/plain", std::string(mock_export_text())},
      {"/api/projects/7/evidence", "cursor=x", 200, json,
       R"({"counts":{"passage":1},"items":[{"id":1,"kind":"passage","note":"remember this",)"
       R"("paper_id":1,"paper_title":"Mock paper on Rayleigh scattering",)"
       R"("text":"Why the sky is blue"}],"next_cursor":null,"total":1})"},
      {"/api/papers/1/references", "", 200, json,
       R"({"index_status":"ready","next_cursor":null,"references":[],"source":"mock","total":0})"},
      {"/api/papers/1/citations", "", 200, json, "[]"},
      {"/api/papers/1/insights", "", 200, json,
       R"({"key_claims":["The sky is blue."],"methodology":"Counting photons.","paper_id":1})"},
      {"/api/papers/1/images/fig1.png", "", 200, "image/png", std::string(mock_figure_png())},
      // The mock paper has no PDF.
      {"/api/papers/1/download", "", 404, json, not_found},
      // Ids are the exact texts "7" and "1".
      {"/api/projects/07", "", 404, json, not_found},
      {"/api/papers/01", "", 404, json, not_found},
      {"/api/projects//7", "", 404, json, not_found},  // an empty segment in the middle
      {"/api", "", 404, json, not_found},
      {"/api/", "", 404, json, not_found},
      {"/api/Projects", "", 404, json, not_found},
      {"/api/papers/1/images/fig2.png", "", 404, json, not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = route_mock_api(c.path, c.query);
    // An unknown path under "/api" still gets a reply, the 404 in the table; no reply at all is
    // kept for paths outside it, as checked after the loop.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->content_type, c.type);
    EXPECT_EQ(reply->body, c.body);
    // Through the whole request too, with a bearer header.
    EXPECT_EQ(answer_mock_api_request(get(c.path + "?" + c.query), c.path, c.query), *reply);
  }
  // Outside "/api" the router gives nothing, so its caller can tell "not mine" from "not found".
  EXPECT_FALSE(route_mock_api("/health", ""));
  EXPECT_FALSE(route_mock_api("/", ""));
}

TEST(MockApi, TranscriptWindowFollowsTheOffset) {
  struct Case {
    std::string query;
    uint64_t offset;
    std::string markdown;
  };
  const std::string whole(mock_transcript_text());
  // The figure line with its line break is the last 29 of the 136 characters, so it starts at 136
  // - 29 = 107. Offset 135 leaves just the line break, and 136 or more leaves nothing. Text that
  // is not a number from 0 to 2^64 - 1 counts as 0 and gives the whole transcript, while a leading
  // "+" is accepted.
  const Case cases[] = {
      {"offset=107", 107, "![Figure 1](images/fig1.png)\n"},
      {"limit=5&offset=+107", 107, "![Figure 1](images/fig1.png)\n"},
      {"offset=135", 135, "\n"},
      {"offset=136", 136, ""},
      {"offset=200", 200, ""},
      {"offset=18446744073709551615", 18446744073709551615ull, ""},
      {"offset=18446744073709551616", 0, whole},  // overflow
      {"offset=-1", 0, whole},
      {"offset=abc", 0, whole},
      {"offset=", 0, whole},
      {"offset=1%30", 0, whole},  // values are not decoded
      {"", 0, whole},
      {"Offset=107", 0, whole},
      {"offset", 0, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = route_mock_api("/api/papers/1/transcript", c.query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The reply repeats the parsed offset even when it lies past the end, and `total_chars` stays
    // 136 whatever the window. `next_offset` is null throughout, since one reply holds everything
    // that is left.
    mo::json::SortedJson expected{{"markdown", c.markdown},
                                  {"next_offset", nullptr},
                                  {"offset", c.offset},
                                  {"status", "succeeded"},
                                  {"total_chars", 136}};
    EXPECT_EQ(reply->body, mo::json::to_compact(expected));
  }
}

// The function only finds the text; turning it into a number is left to the transcript route. An
// empty value and no value are told apart here, although the route treats both as offset 0.
TEST(MockApi, QueryOffsetTakesTheFirstOffsetPairRaw) {
  struct Case {
    std::string query;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"offset=5", "5"},
      {"a=1&offset=5&offset=6", "5"},
      {"offset&offset=7", "7"},      // a pair without "=" is passed over
      {"offset=a=b", "a=b"},         // only the first "=" separates
      {"offset=%35", "%35"},         // not decoded
      {"offset=", ""},
      {"xoffset=1&offset2=3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto value = mock_query_offset(c.query);
    EXPECT_EQ(value ? std::optional<std::string>(std::string(*value)) : std::nullopt, c.value);
  }
}

TEST(MockApi, SkipCharsCountsCharactersNotBytes) {
  // The accented letter takes two bytes, so skipping two characters drops three bytes. Cutting by
  // bytes would leave half a letter at the front.
  EXPECT_EQ(skip_chars("h\xc3\xa9llo", 2), "llo");
  // The euro sign takes three bytes; skipping one character must land exactly on the start of the
  // second sign.
  EXPECT_EQ(skip_chars("\xe2\x82\xac\xe2\x82\xac!", 1), "\xe2\x82\xac!");
  EXPECT_EQ(skip_chars("abc", 0), "abc");
  EXPECT_EQ(skip_chars("abc", 3), "");
  // Skipping more characters than there are gives an empty text, not an error.
  EXPECT_EQ(skip_chars("abc", 99), "");
}

TEST(MockApi, OnlyABearerAuthorizationHeaderPasses) {
  struct Case {
    std::string header;
    bool passes;
  };
  // The header's name matches in any case, and its value is trimmed before the scheme is compared.
  // What remains must start with "Bearer" in that exact case, followed by a space and a token.
  const Case cases[] = {
      {"Authorization: Bearer x", true},
      {"authorization: Bearer x", true},
      {"AUTHORIZATION:Bearer x", true},
      {"Authorization:   Bearer x   ", true},
      {"Authorization: bearer x", false},   // the scheme is case-sensitive
      {"Authorization: Bearer", false},     // nothing after the scheme
      {"Authorization: Bearer ", false},    // trimmed to "Bearer"
      {"Authorization: Basic eDp5", false},
      {"Authorization : Bearer x", false},  // a space before the colon
      {"X-Authorization: Bearer x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string request = "GET /api/auth/me HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n\r\n";
    MockResponse reply = answer_mock_api_request(request, "/api/auth/me", "");
    if (c.passes) {
      EXPECT_EQ(reply.status, 200);
    } else {
      EXPECT_EQ(reply, (MockResponse{R"({"detail":"Not authenticated"})", "application/json", 401}));
      EXPECT_EQ(reply.body.size(), 30u);
    }
  }
  // Refused before any routing, whatever the method and path.
  EXPECT_EQ(answer_mock_api_request("POST /api/projects HTTP/1.1\r\n\r\n{\"name\":\"a\"}",
                                    "/api/projects", "")
                .status,
            401);
  EXPECT_EQ(answer_mock_api_request("GET /api/nowhere HTTP/1.1\r\n\r\n", "/api/nowhere", "").status,
            401);
}

// The name is trimmed first and then checked, so "   " counts as empty and " Taken " as taken.
// Only the exact text "Taken" collides; "taken" is created. A body that is not valid JSON, is not
// an object or has no text under "name" gets the same 422 as an empty name.
TEST(MockApi, CreatingAProjectChecksTheName) {
  struct Case {
    std::string body;
    uint16_t status;
    std::string reply;
  };
  const std::string empty = R"({"detail":[{"msg":"name must not be empty"}]})";
  const std::string taken = R"({"detail":"A project with that name exists"})";
  // Takes the name as JSON text, with its quotes and escapes, because it is pasted into the
  // expected reply as it is.
  auto created = [](std::string name_json) {
    return R"({"created_at":"2023-01-01T00:00:00Z","description":null,"id":99,"name":)" +
           name_json + R"(,"paper_count":0})";
  };
  const Case cases[] = {
      {R"({"name":"   "})", 422, empty},
      {R"({"name":""})", 422, empty},
      {R"({"name":" Taken "})", 409, taken},
      {R"({"name":"Taken"})", 409, taken},
      {R"({"name":"taken"})", 200, created(R"("taken")")},
      {R"({"name":"  Reading list\t"})", 200, created(R"("Reading list")")},
      {R"({"name":"Caf\u00e9 \"x\""})", 200, created("\"Caf\xc3\xa9 \\\"x\\\"\"")},
      {R"({"name":5})", 422, empty},
      {R"({"title":"x"})", 422, empty},
      {R"(["name","x"])", 422, empty},
      {"not json", 422, empty},
      {R"({"name":"x"} trailing)", 422, empty},
      {"", 422, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(create_mock_project(c.body), (MockResponse{c.reply, "application/json", c.status}));
    // The same body inside a whole request must give the same reply, which shows that it is cut
    // out exactly after the blank line.
    EXPECT_EQ(answer_mock_api_request(post_projects(c.body), "/api/projects", ""),
              (MockResponse{c.reply, "application/json", c.status}));
  }
}

TEST(MockApi, MethodsAndPostPaths) {
  // Nothing is remembered: the list still shows only the mock project.
  auto created = answer_mock_api_request(post_projects(R"({"name":"New"})"), "/api/projects", "");
  EXPECT_EQ(created.status, 200);
  auto list = answer_mock_api_request(get("/api/projects"), "/api/projects", "");
  // The name just created must not show up, although its creation was answered with 200.
  EXPECT_EQ(list.body.find("New"), std::string::npos);
  EXPECT_NE(list.body.find("\"Mock project\""), std::string::npos);

  // Slashes around "projects" do not matter for a POST either.
  EXPECT_EQ(answer_mock_api_request(post_projects(R"({"name":"New"})"), "/api//projects/", "")
                .status,
            200);
  // Any other POST is a plain-text 404.
  EXPECT_EQ(answer_mock_api_request(post_projects("{}"), "/api/projects/7", ""),
            (MockResponse{"not found", "text/plain", 404}));
  // Only "POST " exactly counts as a POST; other methods route like GET.
  EXPECT_EQ(answer_mock_api_request(get("/api/papers/1", "PUT"), "/api/papers/1", "").body, kPaper);
  // Lower-case "post" is not taken as a POST, so this request gets the project list and its body
  // is ignored.
  EXPECT_EQ(answer_mock_api_request(get("/api/projects", "post"), "/api/projects", "").body,
            list.body);
  // A POST without a blank line has an empty body.
  EXPECT_EQ(answer_mock_api_request("POST /api/projects HTTP/1.1\r\n" + kAuth, "/api/projects", "")
                .status,
            422);
}

TEST(MockApi, WritesStatusLineHeadAndBody) {
  struct Case {
    MockResponse response;
    std::string head;
  };
  // Only 200, 401 and 404 have their own reason text in these cases; 409, 422 and 500 get the
  // plain word "Status".
  const Case cases[] = {
      {{"ok", "text/plain", 200}, "HTTP/1.1 200 OK"},
      {{"{}", "application/json", 401}, "HTTP/1.1 401 Unauthorized"},
      {{"not found", "text/plain", 404}, "HTTP/1.1 404 Not Found"},
      {{"{}", "application/json", 409}, "HTTP/1.1 409 Status"},
      {{"{}", "application/json", 422}, "HTTP/1.1 422 Status"},
      {{"", "text/plain", 500}, "HTTP/1.1 500 Status"},
      {{std::string(mock_figure_png()), "image/png", 200}, "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Writer and reader share one thread, so the whole reply has to fit in the socket's buffer.
    // These replies are far below that limit.
    ASSERT_TRUE(write_mock_response(pair[0], c.response));
    ::close(pair[0]);
    std::string wire;
    char chunk[512];
    // The writing end is closed before this loop, so `read` returns 0 after the last byte; with it
    // still open, the loop would wait for ever. The count is passed to `append` because the image
    // holds zero bytes.
    for (ssize_t n; (n = ::read(pair[1], chunk, sizeof chunk)) > 0;) wire.append(chunk, size_t(n));
    ::close(pair[1]);
    EXPECT_EQ(wire, c.head + "\r\nContent-Type: " + c.response.content_type +
                        "\r\nContent-Length: " + std::to_string(c.response.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + c.response.body);
  }
}

TEST(MockApi, WriteToAClosedPeerIsAnErrorNotASignal) {
  // Writing to a stream socket whose peer is closed raises SIGPIPE by default, which would end the
  // whole test program. Getting as far as the checks below is therefore part of the test.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  auto written = write_mock_response(pair[0], MockResponse{"x", "text/plain", 200});
  ::close(pair[0]);
  ASSERT_FALSE(written);
  // The failure has to come back as a write error, so that a caller can handle a client that hung
  // up.
  EXPECT_EQ(written.error().kind, IoError::Kind::Write);
}
