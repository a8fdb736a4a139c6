/*
 * Waits on a loopback port for the browser's redirect and turns the code it carries into stored
 * tokens. open_loopback_listener provides the port; serve_until then takes one connection at a
 * time, reads and parses its head and passes it to handle_request. That either refuses the
 * request, and the loop goes on, or lets redirect_outcome and exchange_code settle the run. One
 * RunControl is shared by these steps: its flags, deadlines and stop token decide when a wait or
 * an exchange has to end.
 */
#include "core/session/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/api/http.h"
#include "core/base/form.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/base/text.h"
#include "core/session/jwt.h"

namespace mo::session {

namespace {

constexpr size_t kReadChunk = 1024;
constexpr int kBacklog = 128;
// Token replies are a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxTokenReplyBytes = 1 << 20;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kMethodNotAllowed = "405 Method Not Allowed";
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kNotFoundText = "Not found.";
constexpr std::string_view kBadRequestText = "Bad request.";
constexpr std::string_view kDidNotComplete =
    "Sign-in did not complete. Return to Morsella and try again.";
constexpr std::string_view kSignedInText = "You're signed in. Return to Morsella.";

// Ends the waits of one run: the caller's stop, the overall time limit and
// the per-connection read limit. Time is the session's clock: a thread of its
// own sleeps on it until the nearer deadline and then wakes the poll through
// a Waker, so tests move time by hand instead of waiting for it.
class RunControl {
 public:
  // Ready means that poll reported something on the descriptor, which can also be an error or a
  // hang-up; the accept or recv that follows finds out which.
  enum class Wait { Ready, ReadExpired, Stopped, Failed };

  RunControl(Clock& clock, uint64_t overall_deadline, std::stop_token outer)
      : clock_(clock), overall_(overall_deadline) {
    // A stop_callback on a token that is already stopped runs at once, inside its constructor. A
    // caller that stopped early therefore stops run_ here, the next line signals the waker, and
    // the first wait returns Stopped.
    outer_cb_.emplace(std::move(outer), [this] { run_.request_stop(); });
    wake_cb_.emplace(run_.get_token(), [this] { waker_.signal(); });
    alarm_ = std::jthread([this](std::stop_token st) { alarm(std::move(st)); });
  }
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // Stops on the caller's stop and when the overall limit passes.
  std::stop_token token() const { return run_.get_token(); }
  bool stopped() const { return run_.stop_requested(); }
  bool timed_out() const {
    std::lock_guard g(mu_);
    return timed_out_;
  }
  // Meant to be asked after a stop. The alarm sets timed_out_ before it stops the run, so a stop
  // without that flag came from the caller.
  GoogleSignInError stop_reason() const {
    return timed_out() ? GoogleSignInError::timed_out() : GoogleSignInError::cancelled();
  }

  // Sets a fresh read limit and wakes the alarm thread, which may be asleep until a later
  // deadline. Clearing read_expired_ under the same lock keeps the expiry of an earlier connection
  // from ending this one.
  void arm_read(Millis limit) {
    {
      std::lock_guard g(mu_);
      read_deadline_ = clock_.deadline_after(limit);
      read_expired_ = false;
      changed_ = true;
    }
    cv_.notify_all();
  }
  // Takes the read limit away and forgets an expiry that came just before, so that nothing of it
  // reaches the next connection.
  void disarm_read() {
    {
      std::lock_guard g(mu_);
      read_deadline_ = kNoDeadline;
      read_expired_ = false;
      changed_ = true;
    }
    cv_.notify_all();
  }

  // Waits until `fd` has one of `events`. While `reading`, the read limit
  // ends the wait too.
  Wait wait_for(int fd, short events, bool reading) {
    for (;;) {
      // Tested before the poll too, because an earlier wait may already have drained the wake-up;
      // the flag lasts, the signal does not.
      if (stopped()) return Wait::Stopped;
      if (reading && read_expired()) return Wait::ReadExpired;
      pollfd p[2] = {{fd, events, 0}, {waker_.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wait::Failed;
      }
      // Left undrained, the waker would stay readable and later polls would return at once.
      if (p[1].revents != 0) waker_.drain();
      // A wake-up and readiness together: the flags decide first.
      if (stopped()) return Wait::Stopped;
      if (reading && read_expired()) return Wait::ReadExpired;
      if (p[0].revents != 0) return Wait::Ready;
    }
  }

 private:
  bool read_expired() const {
    std::lock_guard g(mu_);
    return read_expired_;
  }

  // Sleeps until the nearer deadline, holding mu_ except while it waits. A passed overall limit
  // stops the whole run; a passed read limit just sets its flag and signals the waker. A deadline
  // that has fired becomes kNoDeadline, so it does not fire again in the next round.
  void alarm(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      // Reset under the lock before the deadline is computed: an earlier change is already in the
      // minimum, and a later one sets the flag again and ends the sleep.
      changed_ = false;
      // With the overall limit at 60000 and a read limit at 12000 the thread wakes at 12000; once
      // the read is disarmed it sleeps towards 60000.
      uint64_t deadline = std::min(overall_, read_deadline_);
      clock_.wait_until(lock, cv_, deadline, st, [this] { return changed_; });
      if (st.stop_requested()) return;
      if (changed_) continue;
      uint64_t now = clock_.now_ms();
      if (now >= overall_) {
        overall_ = kNoDeadline;
        timed_out_ = true;
        // request_stop runs the registered callbacks on this very thread. The lock is released for
        // the call so that they, and the threads they wake, can take mu_.
        lock.unlock();
        run_.request_stop();
        lock.lock();
        continue;
      }
      if (now >= read_deadline_) {
        read_deadline_ = kNoDeadline;
        read_expired_ = true;
        waker_.signal();
      }
    }
  }

  Clock& clock_;
  Waker waker_;
  std::stop_source run_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t overall_;
  uint64_t read_deadline_ = kNoDeadline;
  bool changed_ = false;
  bool timed_out_ = false;
  bool read_expired_ = false;
  // Members are destroyed in reverse order, so these callbacks are gone before run_ and waker_,
  // which they use. The optional lets the constructor body create them in the order it needs.
  std::optional<std::stop_callback<std::function<void()>>> outer_cb_;
  std::optional<std::stop_callback<std::function<void()>>> wake_cb_;
  std::jthread alarm_;  // last: joined before anything it touches goes away
};

// Reads one request head: until CR LF CR LF, more than kRedirectMaxHead
// bytes, or the end of the stream. None when the read limit passed, the read
// failed or the run stopped: the connection is then closed unanswered.
std::optional<std::string> read_request(int fd, RunControl& rc) {
  std::string buf;
  for (;;) {
    // Tested before each read, so the buffer can pass the limit by one chunk at most. An oversized
    // head is still returned, and parse_head works with what has arrived.
    if (buf.size() > kRedirectMaxHead) break;
    if (buf.size() >= 4 && buf.find("\r\n\r\n") != std::string::npos) break;
    // The read limit was armed once for the connection and is not renewed here, so a client that
    // sends byte by byte gains no extra time.
    if (rc.wait_for(fd, POLLIN, true) != RunControl::Wait::Ready) return std::nullopt;
    char chunk[kReadChunk];
    // poll can report readiness that is gone by the time of the read. MSG_DONTWAIT then gives
    // EAGAIN, and the loop returns to wait_for, where the limits apply.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    // The client has finished sending. The text so far is returned, even if it is empty;
    // parse_head turns an empty one down because it has no space.
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

// The result has at least one element, which is why parse_head may call front() unchecked.
// "a\r\nb" gives "a" and "b", and a text without CR LF comes back whole. The views point into the
// caller's text.
std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t at = text.find("\r\n");
    if (at == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, at));
    text.remove_prefix(at + 2);
  }
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> host;
};

// None when there is no request line or it has no space.
std::optional<RequestHead> parse_head(const std::string& raw) {
  // The lines are views into this local copy, so whatever goes into the RequestHead is copied to
  // its own string.
  const std::string text = text::to_valid_utf8(raw);
  auto lines = split_crlf(text);
  std::string_view first = lines.front();
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  RequestHead head;
  head.method = std::string(first.substr(0, sp));
  std::string_view rest = first.substr(sp + 1);
  // For "GET /callback HTTP/1.1" the target ends at the second space. Without one, find gives npos
  // and the rest of the line is taken.
  head.target = std::string(rest.substr(0, rest.find(' ')));
  // Starts at 1 to skip the request line and stops at the first Host line. The name must be
  // exactly four characters, so "Host : x", with a blank before the colon, does not match.
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = lines[i].substr(0, colon);
    if (name.size() != 4 || !text::iequals_ascii(name, "host")) continue;
    head.host = std::string(trim_ascii(lines[i].substr(colon + 1)));
    break;
  }
  return head;
}

bool is_plain_http_to_loopback(const url::Url& u) {
  return u.scheme == "http" && url::is_loopback_host(u.host);
}

// Exchanges the code for tokens and stores them for the page.
RedirectResult exchange_code(const std::string& code, const RedirectExpectation& expect,
                             SessionStore& session, std::stop_token stop) {
  auto base = url::parse(session.sign_in_base());
  if (!base) return fail(GoogleSignInError::local());
  auto token_url = url::resolve(*base, "oauth2/token");
  if (!token_url) return fail(GoogleSignInError::local());

  api::HttpRequest req;
  req.method = "POST";
  req.url = token_url->to_string();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // redirect_uri and code_verifier have to belong to the same attempt as the authorize request:
  // the service compares the address and checks the verifier against the challenge it was sent.
  req.body = text::form_encode_pairs({{"grant_type", "authorization_code"},
                                      {"client_id", session.client_id()},
                                      {"code", code},
                                      {"redirect_uri", expect.redirect_uri},
                                      {"code_verifier", expect.verifier}});
  req.total_timeout = session.request_timeout();
  // Plain http reaches only a token endpoint on this machine (tests, the
  // mock service); the session refuses any other plain-http address.
  req.allow_http = is_plain_http_to_loopback(*token_url);

  auto sent = api::perform_buffered(session.http(), req, kMaxTokenReplyBytes, stop);
  if (!sent) return fail(GoogleSignInError::exchange(api::describe_network_error(sent.error())));
  const uint16_t status = sent->head.status;
  const std::string status_text = fmt::format("status_{}", status);
  // The body is read before the status is judged, because a refusal names its reason in the JSON
  // member `error`. An unreadable body leaves just the status, as in "status_502".
  auto reply = read_token_reply(text::to_valid_utf8(sent->body));
  if (!reply) return fail(GoogleSignInError::exchange(status_text));
  const bool ok_status = status >= 200 && status <= 299;
  // Success takes both a 2xx status and a non-empty access token. Otherwise the service's own
  // error code, filtered, is preferred to the bare status.
  if (!ok_status || !reply->access_token || reply->access_token->empty()) {
    if (reply->error) return fail(GoogleSignInError::exchange(filter_error_code(*reply->error)));
    return fail(GoogleSignInError::exchange(status_text));
  }
  std::optional<std::string> id_token = reply->id_token;
  // An empty token counts as absent, here and for the refresh token below, so that no empty text
  // is stored as a token.
  if (id_token && id_token->empty()) id_token.reset();
  std::optional<std::string> refresh_token = reply->refresh_token;
  if (refresh_token && refresh_token->empty()) refresh_token.reset();

  std::optional<std::string> user;
  // The tokens are stored under a user name taken from the access token: `username` first, then
  // `sub`. With neither, the run fails before anything is written.
  if (auto payload = decode_jwt_payload(*reply->access_token)) {
    user = json_str_field(*payload, "username");
    if (!user) user = json_str_field(*payload, "sub");
  }
  if (!user) return fail(GoogleSignInError::no_user());

  auto stored =
      store_shared_tokens(session, *user, *reply->access_token, id_token, refresh_token);
  if (!stored) return fail(GoogleSignInError::store(stored.error().display()));
  // Runs after the store has succeeded and before the state is read, so the state returned is that
  // of the new tokens.
  clear_cached_credentials(session);
  return load_session_state(session);
}

// The outcome of a redirect that carried the expected state.
RedirectResult redirect_outcome(const url::Url& target, const RedirectExpectation& expect,
                                SessionStore& session, std::stop_token stop) {
  if (auto error = url_query_param(target, "error"))
    return fail(GoogleSignInError::provider(filter_error_code(*error)));
  auto code = url_query_param(target, "code");
  // The state has already matched when this is reached, so a redirect without a code ends the run
  // instead of being refused.
  if (!code || code->empty()) return fail(GoogleSignInError::missing_code());
  return exchange_code(*code, expect, session, stop);
}

// Answers one request. None when it was refused (the run goes on); the
// run's result when it carried the expected state.
std::optional<RedirectResult> handle_request(const RequestHead& head, int fd, uint16_t port,
                                             const RedirectExpectation& expect,
                                             SessionStore& session, RunControl& rc) {
  // Returning none tells serve_until to keep waiting. A stray request, such as a browser asking
  // for /favicon.ico, gets its 404 and does not end the sign-in.
  auto refuse = [&](std::string_view status, std::string_view message) {
    write_html_response(fd, status, redirect_page(message));
    return std::nullopt;
  };
  if (head.method != "GET") return refuse(kMethodNotAllowed, kNotFoundText);
  // The Host check keeps pages of other sites out (DNS rebinding): a
  // browser always names the host it thinks it is talking to.
  if (!head.host || (*head.host != fmt::format("localhost:{}", port) &&
                     *head.host != fmt::format("127.0.0.1:{}", port))) {
    logf("sign-in: refused a request with another Host");
    return refuse(kBadRequest, kBadRequestText);
  }
  // The request line holds just path and query; the fixed prefix makes it a full address that
  // url::parse can read.
  auto target = url::parse(fmt::format("http://localhost{}", head.target));
  if (!target) return refuse(kBadRequest, kBadRequestText);
  if (target->path != kRedirectPath) return refuse(kNotFound, kNotFoundText);
  // A redirect left over from an earlier attempt carries that attempt's state and is refused here,
  // without using up this run.
  if (url_query_param(*target, "state").value_or("") != expect.state) {
    logf("sign-in: refused a redirect without this attempt's state");
    return refuse(kBadRequest, kDidNotComplete);
  }

  // The token is RunControl's, not the caller's, so the overall time limit also breaks off a token
  // exchange under way.
  RedirectResult outcome = redirect_outcome(*target, expect, session, rc.token());
  // Stopped on the way (a newer attempt, the time limit): the browser gets
  // no answer and the run ends for that reason, not for the broken exchange.
  if (!outcome && rc.stopped()) return RedirectResult(fail(rc.stop_reason()));
  // A success stands even when a stop arrived meanwhile, since the tokens are stored by then.
  if (outcome) {
    write_html_response(fd, kOk, redirect_page(kSignedInText));
  } else {
    logf("sign-in: the redirect did not complete the sign-in: {}", outcome.error().debug());
    write_html_response(fd, kBadRequest, redirect_page(kDidNotComplete));
  }
  return outcome;
}

RedirectResult serve_until(LoopbackListener& listener, const RedirectExpectation& expect,
                           SessionStore& session, uint64_t overall_deadline,
                           std::stop_token stop) {
  // Lives as long as the run, so both limits and the stop cover the connections one after the
  // other; further clients wait in the backlog.
  RunControl rc(session.clock(), overall_deadline, std::move(stop));
  const int lfd = listener.socket.fd();
  // Non-blocking, so a connection that vanished between poll and accept
  // cannot block the run.
  int flags = ::fcntl(lfd, F_GETFL);
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail(GoogleSignInError::local());
  for (;;) {
    switch (rc.wait_for(lfd, POLLIN, false)) {
      case RunControl::Wait::Ready: break;
      case RunControl::Wait::Stopped: return fail(rc.stop_reason());
      // Not expected here, as wait_for reports ReadExpired just when `reading` is true; it is
      // listed so that the switch covers the enum.
      case RunControl::Wait::ReadExpired:
      case RunControl::Wait::Failed: return fail(GoogleSignInError::local());
    }
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so the send in
    // write_html_response waits for room instead of failing with EAGAIN.
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A client that gave up before we took its connection is no failure.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      logf("sign-in: accept on the redirect listener failed (errno {})", errno);
      return fail(GoogleSignInError::local());
    }
    Socket conn(c);
    // The limit covers reading the head. It is disarmed before the request is handled, because the
    // token exchange has its own timeout.
    rc.arm_read(kRedirectReadLimit);
    auto raw = read_request(conn.fd(), rc);
    rc.disarm_read();
    // Asked before `raw`: a stopped read also gives none, and a head completed at the last moment
    // must not start an exchange.
    if (rc.stopped()) return fail(rc.stop_reason());
    if (!raw) continue;
    auto head = parse_head(*raw);
    if (!head) continue;
    if (auto result = handle_request(*head, conn.fd(), listener.port, expect, session, rc))
      return std::move(*result);
  }
}

}  // namespace

std::optional<LoopbackListener> open_loopback_listener(std::span<const uint16_t> ports) {
  // The ports are tried in the given order and the first that passes every step wins. A failed
  // step moves on to the next port with a new socket.
  for (uint16_t port : ports) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) continue;
    int one = 1;
    // Lets a port be bound again while connections of a previous attempt linger in TIME_WAIT.
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    if (::listen(s.fd(), kBacklog) != 0) continue;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Port 0 in the list would let the kernel pick a free port, so the number is read back from
    // the socket; for a fixed port it is the same.
    if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) continue;
    return LoopbackListener{std::move(s), ntohs(bound.sin_port)};
  }
  return std::nullopt;
}

RedirectResult serve_oauth_redirect(LoopbackListener& listener, const RedirectExpectation& expect,
                                    SessionStore& session, std::stop_token stop) {
  return serve_until(listener, expect, session, kNoDeadline, std::move(stop));
}

RedirectResult wait_for_oauth_redirect(LoopbackListener listener, const RedirectExpectation& expect,
                                       SessionStore& session, Millis time_limit,
                                       std::stop_token stop) {
  // Computed once at the start, so refused requests do not extend the limit.
  uint64_t deadline = session.clock().deadline_after(time_limit);
  return serve_until(listener, expect, session, deadline, std::move(stop));
}

std::optional<std::string> url_query_param(const url::Url& u, std::string_view name) {
  if (!u.query) return std::nullopt;
  return text::form_value(*u.query, name);
}

std::string redirect_page(std::string_view message) {
  // Doubled braces are fmt's way of writing literal ones. The message is inserted as it stands, so
  // it has to be text that is valid in HTML, like the constants above.
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morsella</title>"
      "<style>body{{font-family:system-ui,sans-serif;margin:4rem auto;max-width:28rem;"
      "text-align:center}}</style></head><body><h1>Morsella</h1><p>{}</p></body></html>",
      message);
}

std::string html_response(std::string_view status, std::string_view body) {
  // Content-Length counts bytes, which is what size() gives. The style-src entry is needed because
  // default-src 'none' would also block the page's own style block.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

void write_html_response(int fd, std::string_view status, std::string_view body) {
  const std::string reply = html_response(status, body);
  std::string_view rest = reply;
  while (!rest.empty()) {
    // One send may take just part of the reply, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a browser that has gone into an error instead of a SIGPIPE, which would
    // end the process by default.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

Result<TokenReply, json::JsonError> read_token_reply(std::string_view body) {
  json::Reader r(body);
  TokenReply out;
  // Kept apart from the slots, because a slot may still be empty after its key was read, and a
  // second occurrence has to be refused then too.
  bool seen[4] = {false, false, false, false};
  std::optional<std::string>* slots[4] = {&out.access_token, &out.id_token, &out.refresh_token,
                                          &out.error};
  constexpr std::string_view kKeys[4] = {"access_token", "id_token", "refresh_token", "error"};
  MO_TRY(r.begin_object("struct TokenReply"));
  for (;;) {
    MO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    // The position in kKeys picks the slot: "id_token" is at 1, so slots[1], out.id_token, is
    // filled. Both arrays must keep the same order.
    auto it = std::find(std::begin(kKeys), std::end(kKeys), *key);
    if (it == std::end(kKeys)) {
      // Other members, such as `expires_in` or `token_type`, are passed over and may repeat.
      MO_TRY(r.skip_value());
      continue;
    }
    size_t i = static_cast<size_t>(it - std::begin(kKeys));
    if (seen[i]) return fail(r.duplicate_field(*key));
    seen[i] = true;
    MO_TRY_ASSIGN(*slots[i], r.read_opt_string());
  }
  MO_TRY(r.finish());
  return out;
}

}  // namespace mo::session
