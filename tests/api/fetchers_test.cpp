/*
 * Reads projects, evidence, papers, download links and transcripts through the real ApiClient and
 * curl transport from a local server, and checks both the records and the exact request targets.
 * The calls that read lists follow next_cursor from page to page, and the tests fix where that
 * stops: at a null cursor, at a repeated one or at a page cap. An error on any page fails the
 * whole call. Targets are compared as raw strings, so the order of the query parameters is fixed
 * as well.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "core/api/client.h"
#include "core/api/curl_transport.h"
#include "core/api/fetchers.h"
#include "support/fake_credentials.h"
#include "support/http_fixture.h"

using namespace mo;
using namespace mo::api;
using mo::testing::FakeCredentials;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;

namespace {

// Gives each test a fresh server and client. The server is declared before the client, so it is
// destroyed after it and the client never outlives the address it was built with.
class FetchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiSettings s;
    // The client runs on the system clock, so any spacing would be real waiting, and the page cap
    // test alone sends over 400 requests.
    s.request_spacing = Millis(0);
    client = std::make_unique<ApiClient>(http.base_url(), s, std::make_shared<FakeCredentials>(),
                                         make_system_clock(), make_curl_transport());
  }

  // The raw request targets (path and query) received for `path`, in order.
  std::vector<std::string> targets(std::string_view path) {
    std::vector<std::string> out;
    // The target keeps the query as it was sent, so a test can tell an absent cursor from an empty
    // one, "&cursor=".
    for (const auto& r : http.requests(path)) out.push_back(r.target);
    return out;
  }

  static std::string cursor_json(const std::optional<std::string>& c) {
    return c ? json::quote(*c) : "null";
  }

  HttpFixture http;
  std::unique_ptr<ApiClient> client;
};

// Pages of `per_page` projects numbered from 1, 250 in all, cursors c1, c2.
TEST_F(FetchersTest, ListFollowsCursorsInOrder) {
  http.on("/projects/", [](const ReceivedRequest& req, Response& res) {
    std::string cursor = req.has_param("cursor") ? req.param("cursor") : "";
    // The page follows from the cursor alone: none gives ids 1 to 100, c1 gives 101 to 200 and c2
    // gives 201 to 250. A call that lost its cursor would get the first page again and fail the
    // check on ids.
    int page = cursor.empty() ? 0 : cursor == "c1" ? 1 : 2;
    int first = page * 100 + 1;
    int last = page == 2 ? 250 : first + 99;
    std::string items;
    for (int id = first; id <= last; ++id)
      items += fmt::format("{}{{\"id\":{},\"name\":\"p{}\"}}", id == first ? "" : ",", id, id);
    std::string next = page == 0 ? "\"c1\"" : page == 1 ? "\"c2\"" : "null";
    res.set_content(fmt::format(R"({{"projects":[{}],"total":250,"next_cursor":{}}})", items, next),
                    "application/json");
  });
  auto got = list_projects(*client);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 250u);
  // Pages are appended in the order they were fetched, so index i holds id i + 1 across the page
  // borders.
  for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].id, static_cast<int64_t>(i + 1));
  EXPECT_EQ(targets("/projects/"),
            (std::vector<std::string>{"/projects/?limit=100", "/projects/?limit=100&cursor=c1",
                                      "/projects/?limit=100&cursor=c2"}));
}

TEST_F(FetchersTest, EndlessNewCursorsStopAtThePageCap) {
  // Atomic because both the server's handler and the test body touch it, and they need not run on
  // the same thread. It is local to the test while the handlers that refer to it stay registered
  // in the fixture, so no request may arrive after the test body ends.
  std::atomic<int> served{0};
  auto endless = [&served](std::string body_key) {
    // body_key is captured by value because the parameter is gone once endless returns.
    return [&served, body_key](const ReceivedRequest&, Response& res) {
      // Each reply carries a new cursor, c1, c2, c3 and so on, so the check for repeats never ends
      // the loop and the page cap has to.
      int n = ++served;
      res.set_content(fmt::format(R"({{"{}":[{{"id":{}}}],"next_cursor":"c{}"}})", body_key, n, n),
                      "application/json");
    };
  };
  http.on("/projects/3/evidence", endless("items"));
  auto items = fetch_evidence(*client, 3, std::nullopt);
  ASSERT_TRUE(items) << items.error().display();
  // One item a page and 200 pages give 200 items. Reaching the cap is not an error: what was read
  // is returned.
  EXPECT_EQ(items->size(), 200u);
  EXPECT_EQ(http.requests("/projects/3/evidence").size(), 200u);
  EXPECT_EQ(items->back().id, 200);

  // A project's first page plus at most 200 more.
  served = 0;
  http.on("/projects/3", endless("papers"));
  auto project = fetch_project(*client, 3);
  ASSERT_TRUE(project) << project.error().display();
  EXPECT_EQ(project->papers.size(), 201u);
  // The last page read still offered a cursor, c201, but the assembled project does not pass it
  // on.
  EXPECT_EQ(project->next_cursor, std::nullopt);
  EXPECT_EQ(http.requests("/projects/3").size(), 201u);
}

TEST_F(FetchersTest, RepeatedCursorStopsAtOnce) {
  // An empty cursor is a cursor like any other: sent back, and repeated.
  for (const char* c : {"same", ""}) {
    // The two rounds use different projects because targets() collects by path; on a shared path
    // the second round would also see the requests of the first.
    std::string path = fmt::format("/projects/{}/evidence", std::string(c).empty() ? 1 : 2);
    std::string cursor = c;
    // The first reply introduces the cursor and the second repeats it, so the call ends after two
    // requests. The item on the repeating page is kept, which gives a size of 2.
    http.on(path, [cursor](const ReceivedRequest&, Response& res) {
      res.set_content(fmt::format(R"({{"items":[{{"kind":"note"}}],"next_cursor":{}}})",
                                  json::quote(cursor)),
                      "application/json");
    });
    int64_t project = std::string(c).empty() ? 1 : 2;
    auto items = fetch_evidence(*client, project, 42);
    ASSERT_TRUE(items) << items.error().display();
    EXPECT_EQ(items->size(), 2u) << c;
    // The paper filter has to go out with each page, not just the first, or later pages would list
    // evidence of other papers.
    EXPECT_EQ(targets(path),
              (std::vector<std::string>{
                  fmt::format("{}?limit=100&paper_id=42", path),
                  fmt::format("{}?limit=100&paper_id=42&cursor={}", path, cursor)}));
  }

  http.on("/projects/5", [](const ReceivedRequest& req, Response& res) {
    bool first = !req.has_param("cursor");
    // The second page claims another id and name. Only its papers are added to the project; its
    // other fields must not overwrite the first page's.
    res.set_content(first ? R"({"id":5,"name":"P","papers":[],"next_cursor":"k"})"
                          : R"({"id":99,"name":"ignored","papers":[{"id":1}],"next_cursor":"k"})",
                    "application/json");
  });
  auto project = fetch_project(*client, 5);
  ASSERT_TRUE(project) << project.error().display();
  // The first page's fields stand; a first page without papers still leads on.
  EXPECT_EQ(project->id, 5);
  EXPECT_EQ(project->name, "P");
  ASSERT_EQ(project->papers.size(), 1u);
  EXPECT_EQ(targets("/projects/5"),
            (std::vector<std::string>{"/projects/5?limit=100", "/projects/5?limit=100&cursor=k"}));
}

TEST_F(FetchersTest, AFailingPageFailsTheWholeCall) {
  http.on("/projects/9", [](const ReceivedRequest& req, Response& res) {
    if (req.has_param("cursor")) {
      res.status = 404;
      res.set_content(R"({"detail":"gone"})", "application/json");
      return;
    }
    res.set_content(R"({"id":9,"papers":[{"id":1}],"next_cursor":"p2"})", "application/json");
  });
  auto project = fetch_project(*client, 9);
  ASSERT_FALSE(project);
  // The path in the error has no query, although the page that failed was asked for with a limit
  // and a cursor.
  EXPECT_EQ(project.error(), ApiError::not_found("/projects/9"));

  // The first page reads well and the second fails. Project 1 is dropped with it, so a caller
  // cannot mistake part of the list for the whole.
  http.replies("/projects/", {{200, R"({"projects":[{"id":1}],"next_cursor":"n"})", {},
                               "application/json"},
                              {500, "oops", {}, "text/plain"}});
  auto list = list_projects(*client);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), ApiError::http(500, "/projects/"));

  // A page that does not read names the path and the reader's complaint.
  http.reply("/projects/4/evidence", 200, R"({"items":{}})", {}, "application/json");
  auto evidence = fetch_evidence(*client, 4, std::nullopt);
  ASSERT_FALSE(evidence);
  // Column 10 is the opening brace of the map: {"items": takes up the first nine characters.
  EXPECT_EQ(evidence.error(),
            ApiError::unexpected("/projects/4/evidence",
                                 "invalid type: map, expected a sequence at line 1 column 10"));
}

TEST_F(FetchersTest, SingleRecordsAndTheirQueries) {
  http.reply("/papers/7", 200, R"({"id":7,"title":"T","venue":"X"})", {}, "application/json");
  http.reply("/papers/7/download", 200, R"({"format":"pdf","url":"https://s/f.pdf"})", {},
             "application/json");
  http.reply("/papers/7/transcript", 200, R"({"status":"ready","markdown":"# T","offset":0})", {},
             "application/json");
  http.reply("/papers/8", 200, R"({"id":8} trailing)", {}, "application/json");

  auto paper = fetch_paper(*client, 7);
  ASSERT_TRUE(paper) << paper.error().display();
  EXPECT_EQ(paper->title, "T");
  // "venue" has no field of its own in the record, so it is kept among the extras instead of being
  // lost.
  EXPECT_EQ(paper->extras.at("venue"), JsonValue("X"));

  auto link = get_download_link(*client, 7, "pdf");
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(link->url, "https://s/f.pdf");
  EXPECT_EQ(targets("/papers/7/download"), std::vector<std::string>{"/papers/7/download?format=pdf"});

  auto window = fetch_transcript_page(*client, 7, 0, 1);
  ASSERT_TRUE(window) << window.error().display();
  EXPECT_EQ(window->markdown, "# T");
  // An offset of 0 is sent and not left out as a default.
  EXPECT_EQ(targets("/papers/7/transcript"),
            std::vector<std::string>{"/papers/7/transcript?offset=0&limit=1"});

  auto bad = fetch_paper(*client, 8);
  ASSERT_FALSE(bad);
  // The object closes at column 8 and the space is column 9, so the complaint points at the "t" in
  // column 10. A complete record does not excuse text after it.
  EXPECT_EQ(bad.error(),
            ApiError::unexpected("/papers/8", "trailing characters at line 1 column 10"));
  // No reply is set up for this path, so the server's own 404 is what becomes not_found.
  EXPECT_EQ(fetch_paper(*client, 404).error(), ApiError::not_found("/papers/404"));
}

}  // namespace
