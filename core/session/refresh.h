// Renewing the page's tokens at the identity provider's token service, one
// refresh at a time per session: callers that ask while a refresh is under
// way share its result.
#pragma once

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/client.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/session/cookies.h"
#include "core/session/session_store.h"

namespace mo::session {

// The tokens a request is sent with (the API client's record).
using Credentials = api::Credentials;

struct RefreshError {
  enum class Kind { SignedOut, Network, UnexpectedReply, CookieJar };
  Kind kind = Kind::SignedOut;
  std::string text;  // Network, UnexpectedReply: the detail; CookieJar: the jar's text

  static RefreshError signed_out() { return {Kind::SignedOut, {}}; }
  static RefreshError network(std::string t) { return {Kind::Network, std::move(t)}; }
  static RefreshError unexpected_reply(std::string t) {
    return {Kind::UnexpectedReply, std::move(t)};
  }
  RefreshError() = default;
  RefreshError(CookieJarError e) : kind(Kind::CookieJar), text(std::move(e.text)) {}  // NOLINT

  // "signed out", "network error during refresh: {}",
  // "unexpected reply during refresh: {}", "cookie jar: {}"
  std::string display() const;
  bool operator==(const RefreshError&) const = default;

 private:
  RefreshError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

using RefreshResult = Result<Credentials, RefreshError>;

// One refresh that several callers wait on: the first to take the permit
// runs it and sets the result; the rest copy the result.
struct RefreshFlight {
  OneShot<RefreshResult> result;
  Semaphore permit{1};
  std::atomic<int> callers{0};  // how many joined it (tests watch this)
};

// Exception names of a 400 reply that mean the refresh token is dead.
bool is_rejection_name(std::string_view name);
// The exception name of an error reply: `__type` after its last '#'; empty
// when the body is unreadable or has no `__type`.
std::string error_reply_name(std::string_view body);

// The tokens of a 2xx InitiateAuth reply. Absent and null members (and empty
// ID or refresh tokens) are none.
struct AuthResult {
  std::optional<std::string> access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
};
struct InitiateAuthReply {
  std::optional<AuthResult> authentication_result;
};
// Strict: a listed key given twice, a wrong type or trailing text fail.
Result<InitiateAuthReply, json::JsonError> read_initiate_auth_reply(std::string_view body);

// The InitiateAuth body for REFRESH_TOKEN_AUTH, compact, keys in the order
// AuthFlow, AuthParameters, ClientId.
std::string initiate_auth_body(std::string_view refresh_token, std::string_view client_id);

// Exchanges the stored refresh token for new tokens, writes them into the
// page's cookies and records the outcome in the session (a rejected refresh
// token, or the text of another failure). `stale_access_token` is the token
// the caller found unusable: when the page already holds another, fresh one,
// that one is returned without a request. Blocks on the cookie jar and the
// network; does not publish the state (callers run load_session_state).
// A caller whose `stop` is requested while it waits or talks to the service
// gets "network error during refresh: cancelled"; that is not recorded, and
// the others waiting on the same flight carry on without it.
RefreshResult refresh_tokens(SessionStore& store, std::string_view stale_access_token,
                             std::stop_token stop = {});

// Stores the error's display text as the session's refresh failure; returns it.
RefreshError record_refresh_failure(SessionStore& store, RefreshError e);

}  // namespace mo::session
