// The small HTTP server on 127.0.0.1 that receives the browser's redirect at
// the end of a Google sign-in, exchanges the code for tokens at the hosted
// sign-in's token endpoint and stores them where the page finds them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/socket.h"
#include "core/base/url.h"
#include "core/session/session_store.h"
#include "core/session/sign_in_error.h"
#include "core/session/state.h"

namespace mo::session {

// The browser comes back to "http://localhost:{port}/callback".
inline constexpr std::string_view kRedirectPath = "/callback";
// Longest time one connection may take to send its request.
inline constexpr Millis kRedirectReadLimit{5'000};
// A request is read until its head ends or more than this many bytes are held.
inline constexpr size_t kRedirectMaxHead = 8191;

// A listening TCP socket on 127.0.0.1 and the port it holds.
struct LoopbackListener {
  Socket socket;
  uint16_t port = 0;
};

// Listens on 127.0.0.1 on the first of `ports` that can be bound, in order
// (SO_REUSEADDR so a port left in TIME_WAIT by the previous attempt binds
// again; never SO_REUSEPORT, which would let another process share the port
// and steal the redirect). None when no port could be bound.
std::optional<LoopbackListener> open_loopback_listener(std::span<const uint16_t> ports);

// What one run waits for: the PKCE verifier and state of this attempt and the
// redirect URI sent in the authorize address (the token request repeats it).
struct RedirectExpectation {
  std::string verifier;
  std::string state;
  std::string redirect_uri;
};

using RedirectResult = Result<SessionState, GoogleSignInError>;

// Serves connections one after another until a request to /callback with the
// expected state arrives, then exchanges its code, stores the tokens, answers
// the browser and gives the derived state. Requests with a wrong method,
// Host, address, path or state are answered and the run goes on; a
// connection that sends no request within kRedirectReadLimit (on the
// session's clock) is closed unanswered. `stop` ends the run with Cancelled,
// closing any connection and abandoning a token request in flight.
RedirectResult serve_oauth_redirect(LoopbackListener& listener, const RedirectExpectation& expect,
                                    SessionStore& session, std::stop_token stop = {});

// serve_oauth_redirect with a time limit counted on the session's clock from
// the call: when it passes the run ends with TimedOut. The listener is closed
// when the call returns.
RedirectResult wait_for_oauth_redirect(LoopbackListener listener, const RedirectExpectation& expect,
                                       SessionStore& session, Millis time_limit,
                                       std::stop_token stop = {});

// The value of the first query pair of `u` named `name`, both sides
// form-urldecoded ('+' is a space, percent escapes decoded).
std::optional<std::string> url_query_param(const url::Url& u, std::string_view name);

// The page the browser is shown, with `message` inserted unchanged.
std::string redirect_page(std::string_view message);
// The whole reply: status line, the fixed headers and `body`.
std::string html_response(std::string_view status, std::string_view body);
// Writes html_response to the connection (retrying interrupted writes; any
// other failure ends the writing silently), then shuts down its sending side.
void write_html_response(int fd, std::string_view status, std::string_view body);

// The token endpoint's reply: every member optional, others ignored, a
// member given twice or of another type makes it unreadable.
struct TokenReply {
  std::optional<std::string> access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> error;
};
Result<TokenReply, json::JsonError> read_token_reply(std::string_view body);

}  // namespace mo::session
