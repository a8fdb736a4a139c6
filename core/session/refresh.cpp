#include "core/session/refresh.h"

#include <fmt/format.h>

#include <array>

#include "core/api/http.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/url.h"
#include "core/session/jwt.h"

namespace mo::session {

namespace {

// Token replies are a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxReplyBytes = 1 << 20;

constexpr std::array<std::string_view, 6> kRejectionNames = {
    "NotAuthorizedException",         "TokenRevokedException",     "UserNotFoundException",
    "PasswordResetRequiredException", "UserNotConfirmedException", "RefreshTokenReuseException",
};

// An optional text member: null counts as absent, and so does "" (an empty
// token is no token).
json::JResult<Unit> read_token_member(json::Reader& r, std::optional<std::string>& slot, bool& seen,
                                      const std::string& key) {
  if (seen) return fail(r.duplicate_field(key));
  seen = true;
  MO_TRY_ASSIGN(auto v, r.read_opt_string());
  if (v && !v->empty()) slot = std::move(*v);
  return Unit{};
}

json::JResult<AuthResult> read_auth_result(json::Reader& r) {
  AuthResult out;
  bool seen_access = false, seen_id = false, seen_refresh = false;
  MO_TRY(r.begin_object("struct AuthResult"));
  for (;;) {
    MO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    if (*key == "AccessToken") {
      MO_TRY(read_token_member(r, out.access_token, seen_access, *key));
    } else if (*key == "IdToken") {
      MO_TRY(read_token_member(r, out.id_token, seen_id, *key));
    } else if (*key == "RefreshToken") {
      MO_TRY(read_token_member(r, out.refresh_token, seen_refresh, *key));
    } else {
      MO_TRY(r.skip_value());
    }
  }
  return out;
}

RefreshError network_failure(SessionStore& store, const api::TransportError& e) {
  return record_refresh_failure(store, RefreshError::network(api::describe_network_error(e)));
}

RefreshError unexpected(SessionStore& store, std::string text) {
  return record_refresh_failure(store, RefreshError::unexpected_reply(std::move(text)));
}

// None when `stop` ended the exchange: nothing is recorded and the flight
// stays open for the next caller.
std::optional<RefreshResult> refresh_proper(SessionStore& store,
                                            std::string_view stale_access_token,
                                            std::stop_token stop) {
  auto read = read_stored_tokens(store);
  if (!read) return fail(RefreshError(std::move(read).error()));
  if (!*read) return fail(RefreshError::signed_out());
  StoredTokens stored = std::move(**read);

  if (store.holds_rejected_refresh_token(stored.refresh_token))
    return fail(RefreshError::signed_out());

  // The page (or a refresh that finished just before ours) already holds a
  // newer token with time left: use it instead of asking again.
  if (stored.access_token != stale_access_token &&
      token_still_fresh(stored.access_token, store.now()))
    return Credentials{stored.access_token, stored.id_token};

  if (!stored.refresh_token) return fail(RefreshError::signed_out());

  api::HttpRequest req;
  req.method = "POST";
  req.url = store.token_service_url();
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", "AWSCognitoIdentityProviderService.InitiateAuth"}};
  req.body = initiate_auth_body(*stored.refresh_token, store.client_id());
  req.total_timeout = store.request_timeout();
  // Plain http only ever reaches a token service on this machine (tests and
  // the mock service); anything else must be https.
  if (auto u = url::parse(req.url); u && u->scheme == "http" && url::is_loopback_host(u->host))
    req.allow_http = true;

  auto sent = api::perform_buffered(store.http(), req, kMaxReplyBytes, stop);
  if (!sent && stop.stop_requested()) return std::nullopt;
  if (!sent) return fail(network_failure(store, sent.error()));
  const uint16_t status = sent->head.status;
  const std::string body = text::to_valid_utf8(sent->body);

  if (status >= 200 && status <= 299) {
    auto reply = read_initiate_auth_reply(body);
    if (!reply) return fail(unexpected(store, "unreadable reply"));
    if (!reply->authentication_result) return fail(unexpected(store, "reply without tokens"));
    AuthResult& tokens = *reply->authentication_result;
    if (!tokens.access_token) return fail(unexpected(store, "reply without an access token"));
    if (!jwt_exp_claim(*tokens.access_token))
      return fail(unexpected(store, "reply with an unreadable access token"));
    // The new tokens are good whether or not the page's copy could be
    // updated; the next read of the cookies simply finds the old ones.
    auto written = write_token_cookies(store, stored.user, *tokens.access_token, tokens.id_token,
                                       tokens.refresh_token);
    if (!written) logf("renewed tokens not stored in the page: {}", written.error().display());
    store.set_refresh_failure(std::nullopt);
    return Credentials{std::move(*tokens.access_token), std::move(tokens.id_token)};
  }

  if (status == 400 && is_rejection_name(error_reply_name(body))) {
    logf("the token service refused the refresh token; signed out");
    store.set_rejected_refresh_token(stored.refresh_token);
    store.set_refresh_failure(std::nullopt);
    return fail(RefreshError::signed_out());
  }
  return fail(unexpected(store, fmt::format("status {}", status)));
}

}  // namespace

std::string RefreshError::display() const {
  switch (kind) {
    case Kind::SignedOut:
      return "signed out";
    case Kind::Network:
      return fmt::format("network error during refresh: {}", text);
    case Kind::UnexpectedReply:
      return fmt::format("unexpected reply during refresh: {}", text);
    case Kind::CookieJar:
      return CookieJarError{text}.display();
  }
  return "signed out";
}

bool is_rejection_name(std::string_view name) {
  for (auto n : kRejectionNames)
    if (n == name) return true;
  return false;
}

std::string error_reply_name(std::string_view body) {
  json::Reader r(body);
  std::optional<std::string> type;
  bool seen = false;
  auto read = [&]() -> json::JResult<Unit> {
    MO_TRY(r.begin_object("struct ErrorReply"));
    for (;;) {
      MO_TRY_ASSIGN(auto key, r.next_key());
      if (!key) break;
      if (*key == "__type") {
        if (seen) return fail(r.duplicate_field(*key));
        seen = true;
        MO_TRY_ASSIGN(type, r.read_opt_string());
      } else {
        MO_TRY(r.skip_value());
      }
    }
    return r.finish();
  };
  if (!read() || !type) return {};
  size_t hash = type->rfind('#');
  return hash == std::string::npos ? *type : type->substr(hash + 1);
}

Result<InitiateAuthReply, json::JsonError> read_initiate_auth_reply(std::string_view body) {
  json::Reader r(body);
  InitiateAuthReply out;
  bool seen = false;
  MO_TRY(r.begin_object("struct InitiateAuthReply"));
  for (;;) {
    MO_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    if (*key != "AuthenticationResult") {
      MO_TRY(r.skip_value());
      continue;
    }
    if (seen) return fail(r.duplicate_field(*key));
    seen = true;
    MO_TRY_ASSIGN(json::Kind kind, r.peek());
    if (kind == json::Kind::Null) {
      MO_TRY(r.read_null("struct AuthResult"));
      continue;
    }
    MO_TRY_ASSIGN(out.authentication_result, read_auth_result(r));
  }
  MO_TRY(r.finish());
  return out;
}

std::string initiate_auth_body(std::string_view refresh_token, std::string_view client_id) {
  json::OrderedJson body = json::OrderedJson::object();
  body["AuthFlow"] = "REFRESH_TOKEN_AUTH";
  body["AuthParameters"] = json::OrderedJson::object();
  body["AuthParameters"]["REFRESH_TOKEN"] = std::string(refresh_token);
  body["ClientId"] = std::string(client_id);
  return json::to_compact(body);
}

RefreshError record_refresh_failure(SessionStore& store, RefreshError e) {
  std::string text = e.display();
  logf("token refresh failed: {}", text);
  store.set_refresh_failure(std::move(text));
  return e;
}

RefreshResult refresh_tokens(SessionStore& store, std::string_view stale_access_token,
                             std::stop_token stop) {
  std::shared_ptr<RefreshFlight> flight = store.join_refresh_flight();
  ++flight->callers;
  RefreshResult result = [&]() -> RefreshResult {
    if (flight->result.ready()) return *flight->result.wait();
    // The first caller to get the permit talks to the token service; the
    // others find the result set when their turn comes. A caller stopped on
    // the way leaves the flight unset, and the next one in line runs it.
    Semaphore::Permit permit = flight->permit.acquire(stop);
    if (!permit) return fail(RefreshError::network("cancelled"));
    if (!flight->result.ready()) {
      auto proper = refresh_proper(store, stale_access_token, stop);
      if (!proper) return fail(RefreshError::network("cancelled"));
      flight->result.set(std::move(*proper));
    }
    return *flight->result.wait();
  }();
  store.finish_refresh_flight(flight);
  return result;
}

}  // namespace mo::session
