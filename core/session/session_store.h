// The session the web page keeps in the main window's cookies: reading it,
// deriving and publishing the sign-in state, and writing fresh tokens back in
// the page's own layout so the page and the program share one session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/session/cookies.h"
#include "core/session/state.h"

namespace mo::session {

// The storage prefix of the hosted sign-in's browser library.
inline constexpr std::string_view kCookiePrefix = "CognitoIdentityServiceProvider";
// Sign-in cookies live this long after they are written.
inline constexpr int64_t kTokenCookieLifetimeSecs = 365 * 24 * 60 * 60;

// The session as the page stored it.
struct StoredTokens {
  std::string user;
  std::string access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;

  bool operator==(const StoredTokens&) const = default;
  // Shows the user; the tokens only as "<redacted>".
  std::string debug() const;
};

// What the session is built from. The two addresses are plain fields so the
// tests can point them at a loopback server; the program passes the https
// addresses made by token_service_url_for_region and sign_in_base_for_host.
struct SessionSettings {
  std::string client_id;
  std::string token_service_url;  // the token service, requests go to its root
  std::string sign_in_base;       // the hosted sign-in pages, ends with '/'
  std::vector<uint16_t> loopback_ports{47821, 47822, 47823};
  Millis sign_in_time_limit{300'000};
  Millis request_timeout{30'000};  // whole exchange with the token service
  bool secure_cookies = true;      // the site is served over https
};

// "https://cognito-idp.{region}.amazonaws.com/"; none when `region` is not a
// plain region name (lower-case letters, digits and '-').
std::optional<std::string> token_service_url_for_region(std::string_view region);
// "https://{host}/"
std::string sign_in_base_for_host(std::string_view host);

struct RefreshError;

// The settings the core's opening passes: the token service of `region`, the
// sign-in pages of `sign_in_host`, secure cookies when the site is https. A
// region that makes no address fails with "invalid region" (as an
// unexpected-reply refresh error, the text the opening shows).
Result<SessionSettings, RefreshError> session_settings_for(std::string_view region,
                                                          std::string_view sign_in_host,
                                                          std::string client_id,
                                                          std::vector<uint16_t> loopback_ports,
                                                          bool site_is_https);

struct RefreshFlight;  // the token refresh's shared result (refresh.h)

class SessionStore {
 public:
  // Use open_session_store, which checks the addresses.
  SessionStore(SessionSettings settings, CookieSetterPtr cookie_jar, api::TransportPtr http,
               std::shared_ptr<Clock> clock);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // "CognitoIdentityServiceProvider.{client id}.LastAuthUser"
  const std::string& last_user_key() const { return last_user_key_; }
  // "CognitoIdentityServiceProvider.{client id}.{user}.{item}"
  std::string user_item_key(std::string_view user, std::string_view item) const;

  const std::string& client_id() const { return settings_.client_id; }
  const std::string& token_service_url() const { return settings_.token_service_url; }
  const std::string& sign_in_base() const { return settings_.sign_in_base; }
  const std::vector<uint16_t>& loopback_ports() const { return settings_.loopback_ports; }
  Millis sign_in_time_limit() const { return settings_.sign_in_time_limit; }
  Millis request_timeout() const { return settings_.request_timeout; }
  bool secure_cookies() const { return settings_.secure_cookies; }

  CookieSetter& cookie_jar() const { return *cookie_jar_; }
  api::HttpTransport& http() const { return *http_; }
  Clock& clock() const { return *clock_; }
  int64_t now() const { return clock_->unix_now(); }

  // The published sign-in state; starts as signed out.
  SessionState state() const { return state_.get(); }
  Watch<SessionState>::Receiver subscribe() const { return state_.subscribe(); }
  // Stores `s` and wakes receivers, only when it differs from the current value.
  bool publish(SessionState s) { return state_.send_if_changed(std::move(s)); }

  // The refresh token the token service last rejected. Each slot has its own
  // lock, held only for the read or the update.
  std::optional<std::string> rejected_refresh_token() const;
  void set_rejected_refresh_token(std::optional<std::string> token);
  // Compares the stored refresh token with the rejected one: true when they
  // are equal (the page still holds the dead token); otherwise forgets the
  // rejected token, since the page has another session now.
  bool holds_rejected_refresh_token(const std::optional<std::string>& stored);

  // The text of the last failed refresh that did not sign the user out.
  std::optional<std::string> refresh_failure() const;
  void set_refresh_failure(std::optional<std::string> text);

  // The single-flight slot of the token refresh: join gives the flight in
  // progress or starts a new one; finish empties the slot when it still holds `f`.
  std::shared_ptr<RefreshFlight> join_refresh_flight();
  void finish_refresh_flight(const std::shared_ptr<RefreshFlight>& f);

 private:
  SessionSettings settings_;
  std::string last_user_key_;
  CookieSetterPtr cookie_jar_;
  api::TransportPtr http_;
  std::shared_ptr<Clock> clock_;
  Watch<SessionState> state_{SessionState::signed_out()};

  mutable std::mutex rejected_mu_;
  std::optional<std::string> rejected_refresh_token_;
  mutable std::mutex failure_mu_;
  std::optional<std::string> refresh_failure_;
  std::mutex flight_mu_;
  std::shared_ptr<RefreshFlight> flight_;
};

using SessionPtr = std::shared_ptr<SessionStore>;

// Checks the two addresses and builds the store. A token-service address that
// is not an absolute https URL (plain http only to a loopback host) fails
// with "invalid region"; a bad sign-in base with "invalid cognito domain",
// both as unexpected-reply refresh errors, the texts the core's opening shows.
Result<SessionPtr, RefreshError> open_session_store(SessionSettings settings,
                                                    CookieSetterPtr cookie_jar,
                                                    api::TransportPtr http,
                                                    std::shared_ptr<Clock> clock);

// The page's stored session; none when there is no user or no access token.
Result<std::optional<StoredTokens>, CookieJarError> read_stored_tokens(const SessionStore& store);

// Derives the sign-in state from the stored tokens and publishes it (waking
// receivers only on a change). Never fails: an unreadable jar reads as signed
// out. Blocks on the cookie jar; run it off the GTK main thread.
SessionState load_session_state(SessionStore& store);

// Anything but signed out.
bool is_signed_in(const SessionState& s);

// A user name goes into cookie names unchanged, so one that would break a
// cookie name (empty, control characters, white space, ';' or '=') is refused.
bool is_valid_cookie_user(std::string_view user);

// The sign-in cookie: path "/", expiry a year after `now`, `secure` as given,
// not http-only, SameSite Strict, value percent-encoded.
PageCookie make_token_cookie(std::string_view name, std::string_view value, bool secure,
                             int64_t now);
// Builds the cookie and hands it to the jar.
Result<Unit, CookieJarError> build_token_cookie(CookieSetter& jar, std::string_view name,
                                                std::string_view value, bool secure, int64_t now);

// Writes user, access token, ID token (removing the page's one when absent),
// refresh token (left alone when absent) and clock drift, stopping at the
// first error; cookies written before it stay written.
Result<Unit, CookieJarError> write_token_cookies(SessionStore& store, std::string_view user,
                                                 std::string_view access_token,
                                                 const std::optional<std::string>& id_token,
                                                 const std::optional<std::string>& refresh_token);

// A whole new session (after a sign-in): write_token_cookies, then removes a
// refresh token the page may still hold when none is given, marks the session
// as an OAuth sign-in and removes the page's sign-in details.
Result<Unit, CookieJarError> store_shared_tokens(SessionStore& store, std::string_view user,
                                                 std::string_view access_token,
                                                 const std::optional<std::string>& id_token,
                                                 const std::optional<std::string>& refresh_token);

// Forgets the rejected refresh token and the refresh failure, after a fresh
// session was written.
void clear_cached_credentials(SessionStore& store);

// The drift the page's library keeps: iat*1000 - now*1000 when the access
// token has an integer `iat` with iat*1000 > 0, else 0 (saturating).
int64_t clock_drift_ms(std::string_view access_token, int64_t now);

}  // namespace mo::session
