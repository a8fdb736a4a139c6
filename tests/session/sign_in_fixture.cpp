/*
 * Socket and libcurl helpers that the sign-in tests use to talk to a server on the loopback
 * address. One path writes exact bytes to a port and gathers the reply until the peer closes, so a
 * test controls each header itself. The other performs an ordinary GET through the curl transport
 * and flattens the outcome into a BrowserVisit. The remaining functions build the tokens, session
 * settings and redirect addresses that a test combines with either path.
 */
#include "sign_in_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/api/curl_transport.h"
#include "core/base/form.h"
#include "core/base/url.h"

namespace mo::testing {

// The caller owns the returned descriptor and must close it. When connect fails it has already
// been closed here.
int raw_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd, bool* reset) {
  std::string out;
  // One deadline covers the whole read, and each poll gets only what is left of it: a byte that
  // arrives after 9 seconds leaves about one more second, not a fresh ten.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (reset) *reset = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Running out of time sets `reset` just as a recv error does, and the bytes gathered so far
    // are still returned.
    if (left.count() <= 0) {
      if (reset) *reset = true;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (reset) *reset = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string raw_request(uint16_t port, std::string_view bytes) {
  int fd = raw_connect(port);
  if (fd < 0) return "<no connection>";
  // send may take only part of the bytes, so the sent prefix is dropped and the rest goes round
  // again. MSG_NOSIGNAL turns an early close by the peer into an error return instead of SIGPIPE,
  // and whatever it replied is still read below.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_until_closed(fd);
  ::close(fd);
  return reply;
}

std::vector<uint16_t> free_ports(size_t n) {
  std::vector<uint16_t> out;
  while (out.size() < n) {
    uint16_t p = closed_port();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::string get_request(std::string_view target, std::string_view host) {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nAccept: text/html\r\n\r\n";
}

std::string access_token_for(const std::string& user, int64_t exp_offset) {
  // The offset counts from kNow, so -60 puts the expiry a minute before it.
  return jwt_with_exp(kNow + exp_offset, kNow, json::OrderedJson{{"username", user}});
}

std::string token_reply(const std::string& access, const std::string& id,
                        const std::string& refresh) {
  return json::to_compact(json::OrderedJson{{"access_token", access},
                                            {"id_token", id},
                                            {"refresh_token", refresh},
                                            {"expires_in", 3600},
                                            {"token_type", "Bearer"}});
}

session::SessionSettings sign_in_settings(const HttpFixture& service,
                                          std::vector<uint16_t> ports) {
  session::SessionSettings s;
  s.client_id = kClientId;
  s.token_service_url = service.url("/idp/");
  s.sign_in_base = service.url("/");
  s.loopback_ports = std::move(ports);
  s.secure_cookies = false;
  return s;
}

std::string query_value(const std::string& address, std::string_view name) {
  auto u = url::parse(address);
  if (!u || !u->query) return {};
  // A missing name and an empty value both give "".
  return text::form_value(*u->query, name).value_or("");
}

std::string redirect_to(const std::string& authorize, const std::string& query) {
  // The query is appended as given, so the caller does any percent-encoding.
  return query_value(authorize, "redirect_uri") + "?" + query;
}

namespace {
class Collect final : public api::BodySink {
 public:
  bool on_head(const api::HttpResponseHead& head) override {
    status = head.status;
    return true;
  }
  bool on_data(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  int status = 0;
  std::string body;
};
}  // namespace

BrowserVisit browse(const std::string& address) {
  api::HttpRequest req;
  req.url = address;
  req.allow_http = true;
  req.total_timeout = Millis(20'000);
  Collect sink;
  auto r = api::make_curl_transport()->perform(req, sink);
  BrowserVisit v;
  v.status = sink.status;
  v.body = sink.body;
  // Status and body keep whatever arrived before a failure, so a non-zero status does not prove
  // that the visit succeeded.
  if (!r) v.error = r.error().message;
  return v;
}

}  // namespace mo::testing
