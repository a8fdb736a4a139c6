/*
 * Serves HTTP or HTTPS on loopback for tests, records what arrives and can break off an answer in
 * chosen ways. A request passes from the library's catch-all routes to dispatch(), which records
 * it and runs the handler for its path; the handler fills a Response, and Server::send() turns
 * that into library calls or raw socket work. Helpers such as chunked() or drop() do no input or
 * output themselves: they mark the Response, and send() acts on the mark once the handler has
 * returned. Locks guard the state shared between the test's thread and the server's. Small
 * listeners and client calls complete the set.
 */
#include "support/http_fixture.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/base/text.h"

namespace mo::testing {
namespace {

// A socket bound to 127.0.0.1 on a port the system picks.
int bind_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // Port 0 let the system choose, so the number has to be asked back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The name matches in any ASCII case and the first of several equal headers wins. An absent header
// and an empty one both give "", which has_header() tells apart.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return "";
}

bool ReceivedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return true;
  return false;
}

// Unlike header names, parameter names must match exactly, case included.
std::string ReceivedRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

bool ReceivedRequest::has_param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return true;
  return false;
}

void Response::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string content_type) {
  // Drops an earlier type in whatever case it was written, so one Content-Type is left after the
  // call.
  std::erase_if(headers, [](const auto& h) { return text::iequals_ascii(h.first, "Content-Type"); });
  headers.emplace_back("Content-Type", std::move(content_type));
  body = std::move(content);
}

struct HttpFixture::Server {
  std::unique_ptr<httplib::Server> http;
  // Writes a handler's answer out through the server library.
  static void send(HttpFixture& fixture, const httplib::Request& req, Response& answer,
                   httplib::Response& res);
};

HttpFixture::HttpFixture() : server_(std::make_unique<Server>()) {
  server_->http = std::make_unique<httplib::Server>();
  start();
}

HttpFixture::HttpFixture(const TlsFiles& tls) : server_(std::make_unique<Server>()), tls_(true) {
  auto https = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str());
  // The library's constructor does not throw on a bad certificate or key, so the failure has to be
  // asked for here.
  if (!https->is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
  server_->http = std::move(https);
  start();
}

namespace {

ReceivedRequest record(const httplib::Request& req) {
  ReceivedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  for (const auto& [k, v] : req.params) rec.params.emplace_back(k, v);
  rec.body = req.body;
  return rec;
}

}  // namespace

void HttpFixture::start() {
  httplib::Server& server = *server_->http;
  // One request per connection: a connection that send() cuts or replaces then carries no other
  // request, and the client's port identifies the request being answered.
  server.set_keep_alive_max_count(1);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Response answer;
    dispatch(record(req), answer);
    Server::send(*this, req, answer, res);
  };
  // The library matches every path here; the choice by path is made in dispatch(), so routes can
  // be added while the server runs.
  server.Get(".*", serve);
  // POST bodies are read here so that a form's parts keep their order
  // (cpp-httplib's own parse files them by name).
  server.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    ReceivedRequest rec = record(req);
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            rec.form.push_back(FormPart{part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            // The library announces a part first and then delivers its content in one or more
            // pieces, so a piece belongs to the last part added.
            if (!rec.form.empty()) rec.form.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        rec.body.append(data, n);
        return true;
      });
    }
    Response answer;
    dispatch(std::move(rec), answer);
    Server::send(*this, req, answer, res);
  });
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Patch(".*", serve);
  server.Options(".*", serve);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("the test HTTP server could not bind 127.0.0.1");
  port_ = static_cast<uint16_t>(port);
  // Shared with the thread because it may be set after start() has returned. It also ends the wait
  // below when listening fails at once and the server never counts as running.
  auto listen_returned = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([&server, listen_returned] {
    server.listen_after_bind();
    *listen_returned = true;
  });
  // listen_after_bind marks the server running before it accepts; the port
  // is bound already, so connections made before that just wait in the backlog.
  // Wait for that mark all the same: stop() before it is a no-op in
  // cpp-httplib, and the destructor of a test that made no request would
  // then wait on accept() forever.
  while (!server.is_running() && !*listen_returned)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. Stalled handlers are let go first, since stopping the server waits for its
// workers and would hang on one still in stall(). The flag is set under the lock so that a handler
// about to sleep cannot miss it. The kept descriptors are closed after the join, when no worker
// can add to dropped_ any more.
HttpFixture::~HttpFixture() {
  {
    std::lock_guard g(stall_mu_);
    tearing_down_ = true;
  }
  stall_cv_.notify_all();
  server_->http->stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : dropped_) ::close(fd);
}

std::string HttpFixture::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string HttpFixture::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpFixture::on(const std::string& path, Handler handler) {
  std::lock_guard g(mu_);
  routes_[path] = std::move(handler);
}

void HttpFixture::reply(const std::string& path, int status, std::string body, HeaderList headers,
                        std::string content_type) {
  // A list of one repeats its reply for every request to the path.
  replies(path, {CannedReply{status, std::move(body), std::move(headers), std::move(content_type)}});
}

void HttpFixture::replies(const std::string& path, std::vector<CannedReply> list) {
  // The handler is copied for each request it answers, so the position and the list are held by
  // shared pointers; a counter inside the lambda would start again in each copy.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto shared = std::make_shared<std::vector<CannedReply>>(std::move(list));
  on(path, [state, shared](const ReceivedRequest&, Response& res) {
    size_t i;
    {
      std::lock_guard g(state->first);
      // The last reply repeats: with 503 and 200 listed, the first request gets 503 and the later
      // ones 200. For an empty list the subtraction wraps round, but the check below returns
      // before the index is used.
      i = state->second < shared->size() ? state->second++ : shared->size() - 1;
    }
    if (shared->empty()) {
      res.status = 500;
      return;
    }
    const CannedReply& r = (*shared)[i];
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.content_type);
  });
}

// Returns a copy, since server threads may append to the list while the test looks at it.
std::vector<ReceivedRequest> HttpFixture::requests() const {
  std::lock_guard g(mu_);
  return received_;
}

std::vector<ReceivedRequest> HttpFixture::requests(std::string_view path) const {
  std::lock_guard g(mu_);
  std::vector<ReceivedRequest> out;
  for (const auto& r : received_)
    if (r.path == path) out.push_back(r);
  return out;
}

void HttpFixture::on_other(Handler handler) {
  std::lock_guard g(mu_);
  other_ = std::move(handler);
}

// The request is recorded before its handler runs, so a test can see it while the handler still
// stalls. The handler is copied out and called without mu_, which lets it call on() or requests()
// without a deadlock and lets other requests proceed meanwhile.
void HttpFixture::dispatch(ReceivedRequest req, Response& res) {
  Handler handler;
  {
    std::lock_guard g(mu_);
    received_.push_back(req);
    auto it = routes_.find(req.path);
    handler = it != routes_.end() ? it->second : other_;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("no route", "text/plain");
    return;
  }
  handler(req, res);
}

// Waits for the generation to change and not for a flag: a release takes it from, say, 3 to 4 and
// frees those waiting on 3, while a stall that starts afterwards waits for 5. Once teardown has
// begun it returns at once.
void HttpFixture::stall() {
  std::unique_lock lock(stall_mu_);
  uint64_t gen = stall_generation_;
  stall_cv_.wait(lock, [&] { return tearing_down_ || stall_generation_ != gen; });
}

void HttpFixture::release_stalls() {
  {
    std::lock_guard g(stall_mu_);
    ++stall_generation_;
  }
  stall_cv_.notify_all();
}

// To come up short, `declared` must exceed the body's size; send() then writes the body and cuts
// the connection.
void HttpFixture::lie_about_length(Response& res, uint64_t declared, std::string body,
                                   std::string content_type) {
  res.sending_ = Response::Sending::ShortOfLength;
  res.declared_ = declared;
  res.body = std::move(body);
  res.streamed_type_ = std::move(content_type);
}

void HttpFixture::chunked(Response& res, std::string body, size_t chunk, std::string content_type) {
  res.sending_ = Response::Sending::Chunked;
  // A size of 0 would have the sender write empty pieces and never advance, so it becomes 1.
  res.chunk_ = chunk == 0 ? 1 : chunk;
  res.body = std::move(body);
  res.streamed_type_ = std::move(content_type);
}

void HttpFixture::chunked_cut(Response& res, std::string body, size_t upto, size_t chunk,
                              std::string content_type) {
  res.sending_ = Response::Sending::ChunkedCut;
  res.chunk_ = chunk == 0 ? 1 : chunk;
  // Here declared_ holds the cut point and not a stated length. It is capped at the body's size so
  // that sending cannot read past the end, and has to be worked out before the body is moved away.
  res.declared_ = std::min<uint64_t>(upto, body.size());
  res.body = std::move(body);
  res.streamed_type_ = std::move(content_type);
}

void HttpFixture::stall_mid_body(Response& res, uint64_t declared, std::string sent) {
  res.sending_ = Response::Sending::StallMidBody;
  res.declared_ = declared;
  res.body = std::move(sent);
  res.streamed_type_ = "application/octet-stream";
}

void HttpFixture::without_length(Response& res, std::string body, std::string content_type) {
  res.sending_ = Response::Sending::WithoutLength;
  res.body = std::move(body);
  res.streamed_type_ = std::move(content_type);
}

void HttpFixture::drop(Response& res) { res.sending_ = Response::Sending::Dropped; }

// The status line goes out as given, so a test can state a version or wording the library would
// not produce. Headers set on the Response are not sent in this mode.
void HttpFixture::by_hand(Response& res, std::string status_line, std::string body) {
  res.sending_ = Response::Sending::ByHand;
  res.status_line_ = std::move(status_line);
  res.body = std::move(body);
}

namespace {

// The server's descriptor of the connection from 127.0.0.1:`peer_port` to
// `port`; -1 when there is none.
int connection_fd(uint16_t port, int peer_port) {
  // Searches the process's descriptors, from the first after the standard streams, because the
  // handler is not given the socket. Both ports are compared: the server's connections share the
  // local one, and a client in this same process holds the same pair the other way round, so its
  // end does not match.
  for (int fd = 3; fd < 65'536; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
      continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(local.sin_port) == port && ntohs(peer.sin_port) == peer_port) return fd;
  }
  return -1;
}

}  // namespace

void HttpFixture::Server::send(HttpFixture& fixture, const httplib::Request& req, Response& answer,
                               httplib::Response& res) {
  if (answer.sending_ == Response::Sending::Dropped || answer.sending_ == Response::Sending::ByHand) {
    int fd = connection_fd(fixture.port_, req.remote_port);
    if (fd >= 0 && answer.sending_ == Response::Sending::ByHand) {
      const std::string out =
          answer.status_line_ + "\r\nContent-Type: application/octet-stream\r\n\r\n" + answer.body;
      for (size_t at = 0; at < out.size();) {
        // A send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
        // has gone away into an error here, where SIGPIPE would end the test program.
        const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    }
    // The connection's descriptor is made one end of a fresh pipe: the
    // client sees its connection close, and what the server library
    // writes after this goes into the pipe, which nobody reads.
    int pair[2];
    if (fd >= 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      ::dup2(pair[0], fd);
      ::close(pair[0]);
      // The far end stays open until the fixture is destroyed, so the library's late writes do not
      // meet a broken pipe. The descriptor's number stays in use too, so when the library closes
      // it, it closes our end and not some unrelated file. The lock is needed as several workers
      // may get here at once.
      std::lock_guard g(fixture.mu_);
      fixture.dropped_.push_back(pair[1]);
    }
    // Goes into the replaced descriptor; if the connection was not found above, the client
    // receives this 500 instead.
    res.status = 500;
    return;
  }
  res.status = answer.status;
  for (auto& [k, v] : answer.headers) {
    // A streamed body states its own type.
    if (answer.sending_ != Response::Sending::Whole && text::iequals_ascii(k, "Content-Type")) continue;
    res.set_header(k, v);
  }
  // The library calls the providers below after this function and the handler have returned, when
  // `answer` is gone, so the bytes must be owned by the lambdas.
  auto data = std::make_shared<std::string>(std::move(answer.body));
  switch (answer.sending_) {
    case Response::Sending::Whole:
      res.body = std::move(*data);
      return;
    case Response::Sending::ShortOfLength:
      // With 100 declared and 40 bytes in the body, the first call writes 40 and returns true; the
      // second comes with offset 40, returns false and ends the connection 60 bytes short.
      res.set_content_provider(static_cast<size_t>(answer.declared_), answer.streamed_type_,
                               [data](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < data->size())
                                   sink.write(data->data() + offset, data->size() - offset);
                                 // Returning false drops the connection short of
                                 // the stated length.
                                 return offset < data->size();
                               });
      return;
    case Response::Sending::Chunked:
      res.set_chunked_content_provider(answer.streamed_type_,
                                       [data, chunk = answer.chunk_](size_t offset, httplib::DataSink& sink) {
                                         // A body of 2500 with chunks of 1000 takes calls at 0,
                                         // 1000 and 2000, the last writing 500; the call at 2500
                                         // sends the closing chunk through done().
                                         if (offset >= data->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         size_t n = std::min(chunk, data->size() - offset);
                                         return sink.write(data->data() + offset, n);
                                       });
      return;
    case Response::Sending::ChunkedCut:
      res.set_chunked_content_provider(
          answer.streamed_type_,
          [data, chunk = answer.chunk_, upto = static_cast<size_t>(answer.declared_)](size_t offset,
                                                                                     httplib::DataSink& sink) {
            // Returning false drops the connection with no last chunk.
            if (offset >= upto) return false;
            // With `upto` 1500 and chunks of 1000, this writes 1000 and then 500, and the next
            // call cuts the connection.
            return sink.write(data->data() + offset, std::min(chunk, upto - offset));
          });
      return;
    case Response::Sending::StallMidBody:
      res.set_content_provider(static_cast<size_t>(answer.declared_), answer.streamed_type_,
                               [&fixture, data](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < data->size()) {
                                   return sink.write(data->data() + offset, data->size() - offset);
                                 }
                                 // Holds this worker with the body part sent until
                                 // release_stalls() or the destructor; returning false then closes
                                 // the connection, so the rest never comes.
                                 fixture.stall();
                                 return false;
                               });
      return;
    case Response::Sending::Dropped:
    case Response::Sending::ByHand:
      return;
    case Response::Sending::WithoutLength:
      // No length is stated and no chunks are used, so the client learns the end of the body from
      // the close.
      res.set_content_provider(answer.streamed_type_, [data](size_t offset, httplib::DataSink& sink) {
        if (offset < data->size()) return sink.write(data->data() + offset, data->size() - offset);
        sink.done();
        return true;
      });
      return;
  }
}

namespace {

// A listening socket on 127.0.0.1 at a free port, which goes to `port`.
int listen_loopback(uint16_t& port) {
  int fd = bind_loopback(port);
  if (::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  return fd;
}

}  // namespace

// Nothing accepts here. The system completes connections from the backlog, so a client connects
// and then waits for an answer that does not come, which is how a read timeout can be tested.
SilentListener::SilentListener() {
  fd_ = listen_loopback(port_);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

DroppingListener::DroppingListener() {
  fd_ = listen_loopback(port_);
  thread_ = std::thread([this] {
    // Ends when the destructor shuts the listening socket down.
    for (;;) {
      // An interrupted call or a client that gave up while queued must not end the loop; other
      // errors do, among them the one caused by the shutdown in the destructor.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Whatever arrives first, then a plain close: the client sees the
      // connection end before any answer.
      timeval wait{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      // Reading first matters: closing a socket with unread input makes the system send a reset in
      // place of an orderly end. The two-second limit keeps a client that sends nothing from
      // holding up this thread, and with it the destructor's join.
      char buf[16384];
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  });
}

DroppingListener::~DroppingListener() {
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  // The descriptor is closed after the join; closed earlier, its number could be reused while the
  // thread still accepts on it.
  thread_.join();
  ::close(fd_);
}

// The port was free a moment ago and nothing listens on it, so connecting is refused, unless
// another program takes it in between.
uint16_t closed_port() {
  uint16_t port = 0;
  int fd = bind_loopback(port);
  ::close(fd);
  return port;
}

namespace {

httplib::Client client_of(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  return c;
}

httplib::Headers headers_of(const HeaderList& list) {
  httplib::Headers h;
  for (const auto& [k, v] : list) h.emplace(k, v);
  return h;
}

std::optional<ClientReply> reply_of(const httplib::Result& r) {
  // No value means that no complete reply arrived; an error status such as 404 is still a reply.
  if (!r) return std::nullopt;
  return ClientReply{r->status, r->body};
}

}  // namespace

std::optional<ClientReply> client_get(const std::string& host, int port, const std::string& target,
                                      const HeaderList& headers) {
  return reply_of(client_of(host, port).Get(target, headers_of(headers)));
}

std::optional<ClientReply> client_post(const std::string& host, int port, const std::string& target,
                                       const HeaderList& headers, const std::string& body,
                                       const std::string& content_type) {
  return reply_of(client_of(host, port).Post(target, headers_of(headers), body, content_type));
}

std::optional<ClientReply> client_post_form(const std::string& host, int port, const std::string& target,
                                            const std::vector<FormPart>& parts) {
  httplib::MultipartFormDataItems form;
  // The library's struct puts the content second, while FormPart has it last, so the fields are
  // named one by one.
  for (const FormPart& p : parts) form.push_back({p.name, p.content, p.filename, p.content_type});
  return reply_of(client_of(host, port).Post(target, form));
}

std::string query_encode(std::string_view value) {
  // This lives in the library's internal namespace, which may change without notice, so look here
  // first if a library upgrade breaks the build.
  return httplib::detail::encode_query_param(std::string(value));
}

}  // namespace mo::testing
