// Loopback HTTP servers for tests: a cpp-httplib server on 127.0.0.1 with
// per-test handlers and fault modes, a listener that never answers, one
// that drops every connection unanswered, and a port where nothing listens.
//
// Typical use:
//   HttpFixture http;
//   http.reply("/papers/7", 200, R"({"id":7})", {{"ETag", "\"v1\""}}, "application/json");
//   http.replies("/busy", {{503, "", {{"Retry-After", "3"}}}, {200, "ok"}});
//   http.on("/big", [](const httplib::Request&, httplib::Response& res) {
//     HttpFixture::chunked(res, std::string(100'000, 'x'), 4096);
//   });
//   http.on("/hang", [&](const httplib::Request&, httplib::Response&) { http.stall(); });
//   ... request http.url("/papers/7") ...
//   EXPECT_EQ(http.requests("/papers/7").size(), 1u);
//
// Every connection serves one request and is closed, so a test that counts
// requests counts connections too, and tear-down never waits on keep-alive.
// Routes match the path exactly (no query), for every method; HEAD runs the
// route's handler and the body is left out. Unknown paths answer 404.
// Handlers run on the server's threads: they must not use gtest assertions
// that stop the test (record what they see and assert in the test body).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mo::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body, as sent.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query, as decoded by the server
  std::string target;  // the raw request target, query included
  HeaderList headers;  // in the order received
  std::string body;             // empty for a multipart/form-data body:
  std::vector<FormPart> form;    // its parts, in the order sent
  // First header of that name (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A canned reply.
struct CannedReply {
  int status = 200;
  std::string body;
  HeaderList headers;
  std::string content_type = "text/plain";
};

class HttpFixture {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  HttpFixture();
  // Releases every stalled handler, stops the server and joins its threads.
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // base_url() followed by `path` ("/x?y=1").
  std::string url(std::string_view path) const;

  // Installs (or replaces) the handler of `path`.
  void on(const std::string& path, Handler handler);
  // The handler of every path without one of its own (404 by default).
  void on_other(Handler handler);
  // `path` always answers with this reply.
  void reply(const std::string& path, int status, std::string body = "", HeaderList headers = {},
             std::string content_type = "text/plain");
  // `path` answers with these replies in turn; the last one repeats.
  void replies(const std::string& path, std::vector<CannedReply> replies);

  // Requests received so far, all of them or those of one path.
  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests(std::string_view path) const;

  // Inside a handler: the multipart/form-data parts of the request being
  // handled, in the order sent (empty for any other body).
  static const std::vector<FormPart>& form_parts();

  // --- fault modes, for use inside handlers ---

  // Blocks the calling handler until release_stalls() or tear-down: the
  // request was read and will never be answered.
  void stall();
  // Wakes every stalled handler (they then end without answering more).
  void release_stalls();

  // Sends the head with "Content-Length: {declared}", then only `body`,
  // then drops the connection (a short body).
  static void lie_about_length(httplib::Response& res, uint64_t declared, std::string body,
                               std::string content_type = "application/octet-stream");
  // Sends `body` with chunked transfer encoding, `chunk` bytes at a time.
  static void chunked(httplib::Response& res, std::string body, size_t chunk = 4096,
                      std::string content_type = "application/octet-stream");
  // Sends the head stating `declared` bytes and the first `sent` bytes of
  // the body, then falls silent until release_stalls() or tear-down.
  void stall_mid_body(httplib::Response& res, uint64_t declared, std::string sent);

 private:
  httplib::Server server_;
  std::thread thread_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  Handler other_;
  std::vector<ReceivedRequest> received_;

  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  uint64_t stall_generation_ = 0;
  bool tearing_down_ = false;
  void dispatch(const httplib::Request& req, httplib::Response& res,
                std::vector<FormPart> form = {});
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// the kernel's backlog, and then nothing is ever read or written.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 that takes each connection, reads what the
// client sends first (a request head, a TLS hello) and closes it unanswered.
class DroppingListener {
 public:
  DroppingListener();
  ~DroppingListener();  // stops taking connections and joins its thread
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once to learn a free
// port, then closed), so connecting to it is refused.
uint16_t closed_port();

}  // namespace mo::testing
