// Loopback HTTP servers for tests: a server on 127.0.0.1 (plain or TLS)
// with per-test handlers and fault modes, a listener that never answers,
// one that drops every connection unanswered, and a port where nothing
// listens.
//
// Typical use:
//   HttpFixture http;
//   http.reply("/papers/7", 200, R"({"id":7})", {{"ETag", "\"v1\""}}, "application/json");
//   http.replies("/busy", {{503, "", {{"Retry-After", "3"}}}, {200, "ok"}});
//   http.on("/big", [](const ReceivedRequest&, Response& res) {
//     HttpFixture::chunked(res, std::string(100'000, 'x'), 4096);
//   });
//   http.on("/hang", [&](const ReceivedRequest&, Response&) { http.stall(); });
//   ... request http.url("/papers/7") ...
//   EXPECT_EQ(http.requests("/papers/7").size(), 1u);
//
// Every connection serves one request and is closed, so a test that counts
// requests counts connections too, and tear-down never waits on keep-alive.
// Routes match the path exactly (no query), for every method; HEAD runs the
// route's handler and the body is left out. Unknown paths answer 404.
// Handlers run on the server's threads: they must not use gtest assertions
// that stop the test (record what they see and assert in the test body).
//
// The server library stays inside http_fixture.cpp: handlers see the
// request as recorded and fill in a plain Response, so a test that uses
// the fixture compiles none of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// One request as the server received it; handlers are given the same.
struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query, as decoded by the server
  std::string target;  // the raw request target, query included
  HeaderList headers;  // in the order received
  HeaderList params;   // the query's parameters, decoded, sorted by name
  std::string body;             // empty for a multipart/form-data body:
  std::vector<FormPart> form;    // its parts, in the order sent
  // First header of that name (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First query parameter of that name (exact), "" when absent.
  std::string param(std::string_view name) const;
  bool has_param(std::string_view name) const;
};

// The answer a handler fills in. One that sets nothing answers 200 with an
// empty body.
struct Response {
  int status = 200;
  HeaderList headers;  // sent in this order; a name may repeat
  std::string body;
  // Adds a header (an earlier one of the same name stays).
  void set_header(std::string name, std::string value);
  // The body and its "Content-Type" (replacing any set before).
  void set_content(std::string body, std::string content_type);

 private:
  friend class HttpFixture;
  // How the body goes out: whole, or one of HttpFixture's fault modes.
  enum class Sending { Whole, ShortOfLength, Chunked, ChunkedCut, StallMidBody, WithoutLength, Dropped, ByHand };
  Sending sending_ = Sending::Whole;
  std::string status_line_;  // ByHand
  uint64_t declared_ = 0;
  size_t chunk_ = 0;
  std::string streamed_type_;
};

// A certificate and its key (PEM files) for a TLS fixture.
struct TlsFiles {
  std::string certificate;
  std::string key;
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
  using Handler = std::function<void(const ReceivedRequest&, Response&)>;

  // Binds 127.0.0.1 on a port the system picks and starts serving.
  HttpFixture();
  // The same over TLS with this certificate (https:// addresses).
  explicit HttpFixture(const TlsFiles& tls);
  // Releases every stalled handler, stops the server and joins its threads.
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" ("https://" over TLS)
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

  // --- fault modes, for use inside handlers ---

  // Blocks the calling handler until release_stalls() or tear-down: the
  // request was read and will never be answered.
  void stall();
  // Wakes every stalled handler (they then end without answering more).
  void release_stalls();

  // Sends the head with "Content-Length: {declared}", then only `body`,
  // then drops the connection (a short body).
  static void lie_about_length(Response& res, uint64_t declared, std::string body,
                               std::string content_type = "application/octet-stream");
  // Sends `body` with chunked transfer encoding, `chunk` bytes at a time.
  static void chunked(Response& res, std::string body, size_t chunk = 4096,
                      std::string content_type = "application/octet-stream");
  // Sends `body` with chunked transfer encoding up to its byte `upto`, then
  // drops the connection before the last chunk: a chunked body cut short.
  static void chunked_cut(Response& res, std::string body, size_t upto, size_t chunk = 4096,
                          std::string content_type = "application/octet-stream");
  // Sends the head stating `declared` bytes and the first `sent` bytes of
  // the body, then falls silent until release_stalls() or tear-down.
  static void stall_mid_body(Response& res, uint64_t declared, std::string sent);
  // Sends the head with neither a length nor chunks, then `body`, then
  // closes the connection: the close is where the body ends.
  static void without_length(Response& res, std::string body,
                             std::string content_type = "application/octet-stream");
  // Answers nothing: the request was read whole and handled, then the
  // connection closes before the first byte of a reply (a reply lost on
  // its way back).
  static void drop(Response& res);
  // Writes the reply by hand: `status_line` as given (say "HTTP/2 200",
  // which a server may claim whatever it speaks), a Content-Type, then
  // `body`, and closes the connection, so the close is where the body
  // ends. Plain HTTP fixtures only.
  static void by_hand(Response& res, std::string status_line, std::string body);

 private:
  struct Server;  // the server library's objects, in http_fixture.cpp
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  Handler other_;
  std::vector<ReceivedRequest> received_;

  // The far ends of the pipes that took the place of dropped connections,
  // closed at tear-down.
  std::vector<int> dropped_;
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  uint64_t stall_generation_ = 0;
  bool tearing_down_ = false;
  void start();
  void dispatch(ReceivedRequest req, Response& res);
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

// A test acting as another client of a server on host:port (plain HTTP):
// the reply's status and body, or none when no answer came within 10 s.
struct ClientReply {
  int status = 0;
  std::string body;
};
std::optional<ClientReply> client_get(const std::string& host, int port, const std::string& target,
                                      const HeaderList& headers = {});
std::optional<ClientReply> client_post(const std::string& host, int port, const std::string& target,
                                       const HeaderList& headers, const std::string& body,
                                       const std::string& content_type);
// A multipart/form-data POST of these parts, in this order.
std::optional<ClientReply> client_post_form(const std::string& host, int port, const std::string& target,
                                            const std::vector<FormPart>& parts);

// `value` percent-encoded for a query parameter, the way the server decodes it.
std::string query_encode(std::string_view value);

}  // namespace mo::testing
