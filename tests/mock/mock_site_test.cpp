/*
 * Checks the mock site at the level of raw bytes on a loopback socket: how it reads a request
 * head, picks a route, words its reply, records what it saw and shuts down. Most tests use the
 * fixture's running site and its exchange call, which sends one request and returns the whole
 * reply. Tests about timing, split input or closing open a RawConnection themselves to control
 * each send and read. Recorded user agents and reports belong to one site and are read back
 * through its handle. Thread counts show whether stopping leaves anything running.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mock/mock_config.h"
#include "core/mock/mock_pages.h"
#include "core/mock/mock_site.h"
#include "mock/raw_http.h"
#include "mock/site_fixture.h"

using namespace mo::mock;
using mo::mock::testing::RawConnection;
using mo::mock::testing::raw_exchange;
using mo::mock::testing::split_reply;
using mo::mock::testing::thread_count;
using mo::mock::testing::thread_count_settled;

namespace {

// Builds the complete expected reply, so a test can compare every byte including the header order.
// The extra text goes between Content-Type and Content-Length and must end with its own line
// break, or it would run into the next header.
std::string site_reply(std::string_view status, std::string_view type, std::string_view body,
                       std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) + "\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

using MockSiteTest = mo::mock::testing::MockSiteFixture;

}  // namespace

TEST_F(MockSiteTest, BaseUrlIsTheLoopbackAddress) {
  EXPECT_NE(site->port(), 0);
  // The base address ends with a slash, so a path is joined to it without its leading one.
  EXPECT_EQ(site->base_url(), "http://127.0.0.1:" + std::to_string(site->port()) + "/");
  EXPECT_FALSE(site->stop_flag()->load());
}

TEST_F(MockSiteTest, RoutesByPathWithFixedReplies) {
  const std::string ok = site_reply("200 OK", "text/plain", "ok");
  const std::string not_found = site_reply("404 Not Found", "text/plain", "not found");
  const std::string root = site_reply("200 OK", "text/html; charset=utf-8", mock_root_page());
  const std::string attachment =
      site_reply("200 OK", "text/plain", "attachment body",
                 "Content-Disposition: attachment; filename=\"smoke-download.txt\"\r\n");
  struct Case {
    std::string request;
    std::string reply;
  };
  // Each request is paired with its whole reply. The method does not matter for /health, a request
  // without a target gets the root page, and paths are compared exactly. The API replies are
  // written out by hand, with lengths that can be checked: {"detail":"Not found"} is 22 bytes.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", ok},
      {"POST /health HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", ok},
      {"GET /health?x=1 HTTP/1.1\r\n\r\n", ok},  // a query never changes the route
      {"GET / HTTP/1.1\r\n\r\n", root},
      {"GET\r\n\r\n", root},  // no target
      {"\r\n\r\n", root},     // no request line at all
      {"GET /smoke-cookies?phase=before HTTP/1.1\r\n\r\n",
       site_reply("200 OK", "text/html; charset=utf-8", mock_cookie_page())},
      {"GET /smoke-download.txt HTTP/1.1\r\n\r\n", attachment},
      {"GET /smoke-download.txt?x=1 HTTP/1.1\r\n\r\n", attachment},
      {"GET /smoke-download.txt/ HTTP/1.1\r\n\r\n", not_found},
      {"GET /Health HTTP/1.1\r\n\r\n", not_found},  // case-sensitive
      {"GET /healthz HTTP/1.1\r\n\r\n", not_found},
      {"GET /apix HTTP/1.1\r\n\r\n", not_found},  // not the API
      {"GET %2Fhealth HTTP/1.1\r\n\r\n", not_found},  // never decoded
      // "/api" and "/api/…" go to the mock API, bearer check first.
      {"GET /api/auth/me HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 30\r\n"
       "Connection: close\r\n\r\n{\"detail\":\"Not authenticated\"}"},
      {"GET /api/auth/me HTTP/1.1\r\nAuthorization: Bearer a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 51\r\n"
       "Connection: close\r\n\r\n{\"id\":1,\"mcp_request_limit\":100,\"plan_tier\":\"free\"}"},
      {"GET /api?x=1 HTTP/1.1\r\nAuthorization: Bearer a\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
       "Connection: close\r\n\r\n{\"detail\":\"Not found\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange(c.request), c.reply);
  }
  // None of the routes above records anything; that is left to /ua and /smoke/report.
  EXPECT_TRUE(mock_site_user_agents(*site).empty());
  EXPECT_TRUE(mock_site_reports(*site).empty());
}

TEST_F(MockSiteTest, PagesCarryTheirFixedParts) {
  auto root = split_reply(exchange("GET / HTTP/1.1\r\n\r\n")).body;
  EXPECT_NE(root.find("<title>Morsella mock site</title>"), std::string::npos);
  EXPECT_NE(root.find("<h1>Morsella mock site</h1>"), std::string::npos);
  // Names under .invalid are reserved and never resolve, so following this link cannot reach a
  // real site.
  EXPECT_NE(root.find(R"(<a id="ext" href="https://external.mock.invalid/smoke">external link</a>)"),
            std::string::npos);
  EXPECT_NE(root.find("'/smoke-download.txt'"), std::string::npos);
  EXPECT_NE(root.find("'smoke-blob.txt'"), std::string::npos);
  // The page's script makes this request itself. A raw exchange runs no script, so fetching the
  // page here adds no user agent record.
  EXPECT_NE(root.find("fetch('/ua')"), std::string::npos);

  auto cookies = split_reply(exchange("GET /smoke-cookies HTTP/1.1\r\n\r\n")).body;
  EXPECT_NE(cookies.find("<title>Morsella mock cookies</title>"), std::string::npos);
  EXPECT_NE(cookies.find("mo_page_cookie=from-the-page; path=/"), std::string::npos);
  // The names come from shared constants, so the page has to change along with them.
  for (std::string_view name : {plugin_dialog_open, plugin_opener_open_path,
                                plugin_notification_notify, plugin_event_listen,
                                plugin_fs_read_file, page_bridge_global}) {
    EXPECT_NE(cookies.find(std::string(name)), std::string::npos) << name;
  }
  // The last call comes after the "done" report.
  EXPECT_LT(cookies.find("report('done'"), cookies.find("call('open_offline_library')"));
}

TEST_F(MockSiteTest, RecordsUserAgentsAndReportsInArrivalOrder) {
  // Every /ua request leaves one entry, empty when no usable header is found. Header names match
  // in any case, the value is trimmed, and the first of two headers wins, which is why "second" is
  // not recorded. A report is the text after the first question mark, kept undecoded, so %3A and a
  // later question mark stay as sent.
  const std::string requests[] = {
      "GET /ua HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0 Test\r\n\r\n",
      "GET /ua HTTP/1.1\r\nuSeR-aGeNt:   spaced out  \r\nUser-Agent: second\r\n\r\n",
      "GET /ua HTTP/1.1\r\nHost: x\r\n\r\n",                    // none: empty entry
      "GET /ua HTTP/1.1\r\nUser-Agent : not a header\r\n\r\n",  // a space before the colon
      "GET /ua?x=1 HTTP/1.1\r\nUser-Agent:\r\n\r\n",
      "GET /smoke/report?kind=x&ok=1 HTTP/1.1\r\n\r\n",
      "GET /smoke/report HTTP/1.1\r\n\r\n",
      "POST /smoke/report?kind=invoke%3Aa&v=%22q%22?more HTTP/1.1\r\n\r\n",
  };
  // Each reply is in before the next request is sent, which makes the expected order certain.
  for (const std::string& request : requests) {
    EXPECT_EQ(split_reply(exchange(request)).body, "ok") << request;
  }
  EXPECT_EQ(mock_site_user_agents(*site),
            (std::vector<std::string>{"Mozilla/5.0 Test", "spaced out", "", "", ""}));
  EXPECT_EQ(mock_site_reports(*site),
            (std::vector<std::string>{"kind=x&ok=1", "", "kind=invoke%3Aa&v=%22q%22?more"}));
}

TEST_F(MockSiteTest, HeadSplitOverReadsIsAssembledAndLaterBytesAreNotRead) {
  {
    // The pieces break inside the path, inside a header name and inside the closing blank line, so
    // the end of the head has to be found in the joined bytes and not in a single read.
    RawConnection c(site->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /u"));
    ASSERT_TRUE(c.send("a HTTP/1.1\r\nUser-Ag"));
    ASSERT_TRUE(c.send("ent: pieces\r\n\r"));
    ASSERT_TRUE(c.send("\n"));
    EXPECT_EQ(split_reply(c.read_to_end()).body, "ok");
  }
  EXPECT_EQ(mock_site_user_agents(*site), std::vector<std::string>{"pieces"});

  // The reply comes as soon as the blank line is in, without waiting for the
  // body the head announces: a body sent later is never part of the request.
  RawConnection c(site->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /api/projects HTTP/1.1\r\nAuthorization: Bearer t\r\n"
                     "Content-Length: 14\r\n\r\n"));
  auto reply = split_reply(c.read_to_end());
  // With no body there is no name, so the API answers as it does for a blank one. For this code
  // the site sends the plain word "Status" as the reason.
  EXPECT_EQ(reply.status_line, "HTTP/1.1 422 Status");
  EXPECT_EQ(reply.body, R"({"detail":[{"msg":"name must not be empty"}]})");
}

TEST_F(MockSiteTest, BodyArrivingWithTheHeadIsRead) {
  // Head and body are sent as one string, so the JSON can be taken from bytes already received.
  // The name comes back trimmed.
  auto reply = split_reply(exchange("POST /api/projects HTTP/1.1\r\nAuthorization: Bearer t\r\n"
                                    "Content-Length: 17\r\n\r\n{\"name\":\" Paper \"}"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body,
            R"({"created_at":"2023-01-01T00:00:00Z","description":null,"id":99,"name":"Paper",)"
            R"("paper_count":0})");
}

TEST_F(MockSiteTest, OverlongHeadIsCutAtTheLimitAndAnsweredFromWhatWasRead) {
  // The user agent lies far past the first 16384 bytes and no blank line
  // comes before it: reading stops at the limit, so "/ua" records nothing.
  std::string request = "GET /ua HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') +
                        "\r\nUser-Agent: too late\r\n\r\n";
  RawConnection c(site->port());
  ASSERT_TRUE(c.connected());
  c.send(request);  // may fail part way once the site has closed
  c.read_to_end();  // the reply, or a reset for the bytes never read
  // The request line was within the limit, so the route still ran and left one entry. It is empty
  // because the header came after 20000 bytes of padding.
  EXPECT_EQ(mock_site_user_agents(*site), std::vector<std::string>{""});
  // The site goes on answering.
  EXPECT_EQ(split_reply(exchange("GET /health HTTP/1.1\r\n\r\n")).body, "ok");
}

TEST_F(MockSiteTest, InvalidUtf8IsReplacedBeforeRecording) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  // The invalid byte ff becomes U+FFFD, which is ef bf bd in UTF-8.
  exchange("GET /ua HTTP/1.1\r\nUser-Agent: a\xff" "b\r\n\r\n");
  EXPECT_EQ(mock_site_user_agents(*site), std::vector<std::string>{"a\xef\xbf\xbd" "b"});
}

TEST_F(MockSiteTest, SilentClientIsClosedWithoutAReplyAfterTheReceiveTimeOut) {
  RawConnection c(site->port());
  ASSERT_TRUE(c.connected());
  // Starts as true, so the check below passes only if read_to_end itself reports an orderly close.
  bool reset = true;
  EXPECT_EQ(c.read_to_end(&reset), "");  // returns once the site gives up (2 s)
  EXPECT_FALSE(reset);                   // an orderly close, not the test's 10 s guard
  EXPECT_TRUE(mock_site_user_agents(*site).empty());
}

TEST_F(MockSiteTest, StoppingClosesOpenConnectionsAndJoinsEveryThread) {
  RawConnection silent(site->port());
  ASSERT_TRUE(silent.connected());
  // Two kinds of waiting client are held open: one that has sent nothing and one whose head has no
  // closing blank line. Stopping must end both without waiting for more input.
  RawConnection half(site->port());
  ASSERT_TRUE(half.connected());
  ASSERT_TRUE(half.send("GET /health HTTP/1.1\r\n"));
  // Connections are accepted in order, so once a later one is answered both
  // open ones have their threads.
  EXPECT_EQ(split_reply(exchange("GET /health HTTP/1.1\r\n\r\n")).body, "ok");
  // Needs at least two threads more than the starting count, so the later return to that count is
  // a real change.
  EXPECT_GT(thread_count(), threads_before + 1);

  stop_mock_site(*site);
  EXPECT_TRUE(site->stop_flag()->load());
  EXPECT_EQ(thread_count_settled(threads_before), threads_before);
  bool reset = true;
  // Read after the stop: the client sees an orderly end with no bytes, not a partial reply or a
  // reset.
  EXPECT_EQ(silent.read_to_end(&reset), "");
  EXPECT_FALSE(reset);
  // A second stop (and the destructor's) is harmless.
  stop_mock_site(*site);
}

TEST_F(MockSiteTest, StopFlagClosesTheNextConnectionUnanswered) {
  // Sets the flag alone, without stop_mock_site. The connection is still accepted, but the site
  // then closes it instead of answering.
  site->stop_flag()->store(true);
  RawConnection c(site->port());
  ASSERT_TRUE(c.connected());
  // The result is ignored, as the site may already have closed its end. The read below gives empty
  // text in that case too.
  c.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_to_end(), "");
}

TEST(MockSiteLifetime, EachSiteHasItsOwnPortAndRecords) {
  auto a = try_start_mock_site();
  auto b = try_start_mock_site();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port(), b->port());
  raw_exchange(a->port(), "GET /ua HTTP/1.1\r\nUser-Agent: only-a\r\n\r\n");
  // Read through this handle before the move below, after which it no longer owns the site.
  EXPECT_EQ(mock_site_user_agents(*a), std::vector<std::string>{"only-a"});
  EXPECT_TRUE(mock_site_user_agents(*b).empty());
  // A moved-from handle stops nothing; the new owner keeps the site running.
  MockSite moved = std::move(*a);
  EXPECT_EQ(split_reply(raw_exchange(moved.port(), "GET /health HTTP/1.1\r\n\r\n")).body, "ok");
}
