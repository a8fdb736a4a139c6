/*
 * Keeps a session's tokens in the page's cookies and works out from them whether the user is
 * signed in. Reading starts at the last-user cookie, whose value is part of the names of the
 * per-user token cookies, and ends in a derived state that load_session_state publishes.
 * SessionStore adds what the cookies cannot tell: the refresh token the service refused, the text
 * of the last refresh failure and the refresh now under way, each behind its own mutex.
 * refresh_tokens in refresh.cpp drives these through join, write and finish calls.
 */
#include "core/session/session_store.h"

#include <fmt/format.h>

#include <limits>

#include "core/base/text.h"
#include "core/base/url.h"
#include "core/session/jwt.h"
#include "core/session/refresh.h"

namespace mo::session {

namespace {

// Last parts of the cookie names. This one follows the client id directly; the others follow the
// user name as well, so the user must be known before they can be looked up.
constexpr std::string_view kLastAuthUser = "LastAuthUser";
constexpr std::string_view kAccessToken = "accessToken";
constexpr std::string_view kIdToken = "idToken";
constexpr std::string_view kRefreshToken = "refreshToken";
constexpr std::string_view kClockDrift = "clockDrift";
constexpr std::string_view kOauthMetadata = "oauthMetadata";
constexpr std::string_view kSignInDetails = "signInDetails";
constexpr std::string_view kOauthMetadataValue = R"({"oauthSignIn":true})";
constexpr std::string_view kRootPath = "/";

std::string redacted(const std::optional<std::string>& t) {
  return t ? std::string("Some(<redacted>)") : std::string("None");
}

// An absolute URL with a host whose scheme is https, or http to this machine:
// tokens never travel in the clear over a network.
bool is_acceptable_service_url(const std::string& text) {
  auto u = url::parse(text);
  if (!u || !u->has_host()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && url::is_loopback_host(u->host);
}

// First cookie with exactly this name, decoded; none when missing or empty.
std::optional<std::string> find_cookie(const std::vector<PageCookie>& cookies,
                                       const std::string& name) {
  for (const auto& c : cookies) {
    if (c.name != name) continue;
    std::string v = decode_cookie_value(c.value);
    // The first cookie with the name decides: when it is empty the search ends here, even if a
    // later duplicate has a value.
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Unicode White_Space outside the control characters.
bool is_unicode_space(uint32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Seconds to milliseconds, clamped to the int64 range. The limits are divided before the
// multiplication because signed overflow is undefined: 9223372036854775 still fits, while
// 9223372036854776 gives kMax.
int64_t sat_mul_1000(int64_t v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v > kMax / 1000) return kMax;
  if (v < kMin / 1000) return kMin;
  return v * 1000;
}

// Removes under the same path that make_token_cookie sets. A cookie is identified by its path as
// well as its name, so another path would leave the original in place.
Result<Unit, CookieJarError> remove_root_cookie(CookieSetter& jar, const std::string& name) {
  auto r = jar.remove_cookie(name, kRootPath);
  if (!r) return fail(CookieJarError{std::move(r).error()});
  return Unit{};
}

}  // namespace

// Shows the user and which optional tokens are present, but no token text, so the result can be
// logged without leaking them.
std::string StoredTokens::debug() const {
  return fmt::format(
      "StoredTokens {{ user: {:?}, access_token: <redacted>, id_token: {}, refresh_token: {} }}",
      user, redacted(id_token), redacted(refresh_token));
}

std::optional<std::string> token_service_url_for_region(std::string_view region) {
  if (region.empty()) return std::nullopt;
  for (char c : region) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return fmt::format("https://cognito-idp.{}.amazonaws.com/", region);
}

// Inserts the host unchanged; the resulting address is parsed and checked later, in
// open_session_store.
std::string sign_in_base_for_host(std::string_view host) {
  return fmt::format("https://{}/", host);
}

Result<SessionSettings, RefreshError> session_settings_for(std::string_view region,
                                                          std::string_view sign_in_host,
                                                          std::string client_id,
                                                          std::vector<uint16_t> loopback_ports,
                                                          bool site_is_https) {
  auto token_url = token_service_url_for_region(region);
  if (!token_url) return fail(RefreshError::unexpected_reply("invalid region"));
  SessionSettings s;
  s.client_id = std::move(client_id);
  s.token_service_url = std::move(*token_url);
  s.sign_in_base = sign_in_base_for_host(sign_in_host);
  s.loopback_ports = std::move(loopback_ports);
  s.secure_cookies = site_is_https;
  return s;
}

// The last-user key is built from settings_, not from the parameter, which has been moved from by
// then. This needs settings_ to be declared before last_user_key_, since members are initialised
// in declaration order.
SessionStore::SessionStore(SessionSettings settings, CookieSetterPtr cookie_jar,
                           api::TransportPtr http, std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)),
      last_user_key_(fmt::format("{}.{}.{}", kCookiePrefix, settings_.client_id, kLastAuthUser)),
      cookie_jar_(std::move(cookie_jar)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

std::string SessionStore::user_item_key(std::string_view user, std::string_view item) const {
  return fmt::format("{}.{}.{}.{}", kCookiePrefix, settings_.client_id, user, item);
}

std::optional<std::string> SessionStore::rejected_refresh_token() const {
  std::lock_guard g(rejected_mu_);
  return rejected_refresh_token_;
}

void SessionStore::set_rejected_refresh_token(std::optional<std::string> token) {
  std::lock_guard g(rejected_mu_);
  rejected_refresh_token_ = std::move(token);
}

// Not a plain query: when the stored token differs from the refused one, or is absent, the refusal
// is forgotten. With "A" refused, a stored "A" gives true; a stored "B" gives false and clears the
// mark, so a later "A" gives false too. Comparing and clearing under one lock keeps a refusal
// recorded in between from being lost.
bool SessionStore::holds_rejected_refresh_token(const std::optional<std::string>& stored) {
  std::lock_guard g(rejected_mu_);
  if (!rejected_refresh_token_) return false;
  if (stored && *stored == *rejected_refresh_token_) return true;
  rejected_refresh_token_.reset();
  return false;
}

std::optional<std::string> SessionStore::refresh_failure() const {
  std::lock_guard g(failure_mu_);
  return refresh_failure_;
}

void SessionStore::set_refresh_failure(std::optional<std::string> text) {
  std::lock_guard g(failure_mu_);
  refresh_failure_ = std::move(text);
}

// Callers that arrive before the flight is finished get the same object. Their shared pointers
// keep it alive after the store has let go of it.
std::shared_ptr<RefreshFlight> SessionStore::join_refresh_flight() {
  std::lock_guard g(flight_mu_);
  if (!flight_) flight_ = std::make_shared<RefreshFlight>();
  return flight_;
}

void SessionStore::finish_refresh_flight(const std::shared_ptr<RefreshFlight>& f) {
  std::lock_guard g(flight_mu_);
  // Only the current flight is dropped. If A and B share flight 1, A finishes and C then opens
  // flight 2, B's late call must not discard flight 2.
  if (flight_ == f) flight_.reset();
}

// Checks both addresses before a store exists, whichever way the settings were built, because
// tokens are sent to them.
Result<SessionPtr, RefreshError> open_session_store(SessionSettings settings,
                                                    CookieSetterPtr cookie_jar,
                                                    api::TransportPtr http,
                                                    std::shared_ptr<Clock> clock) {
  if (!is_acceptable_service_url(settings.token_service_url))
    return fail(RefreshError::unexpected_reply("invalid region"));
  if (!is_acceptable_service_url(settings.sign_in_base))
    return fail(RefreshError::unexpected_reply("invalid cognito domain"));
  return std::make_shared<SessionStore>(std::move(settings), std::move(cookie_jar), std::move(http),
                                        std::move(clock));
}

// Fails only when the jar cannot be listed. A missing user or access token is a success holding
// none, and a missing ID or refresh token just leaves that member empty.
Result<std::optional<StoredTokens>, CookieJarError> read_stored_tokens(const SessionStore& store) {
  auto listed = store.cookie_jar().list_cookies();
  if (!listed) return fail(CookieJarError{std::move(listed).error()});
  const auto& cookies = *listed;
  auto user = find_cookie(cookies, store.last_user_key());
  if (!user) return std::optional<StoredTokens>();
  auto access = find_cookie(cookies, store.user_item_key(*user, kAccessToken));
  if (!access) return std::optional<StoredTokens>();
  StoredTokens t;
  t.user = std::move(*user);
  t.access_token = std::move(*access);
  t.id_token = find_cookie(cookies, store.user_item_key(t.user, kIdToken));
  t.refresh_token = find_cookie(cookies, store.user_item_key(t.user, kRefreshToken));
  return std::optional<StoredTokens>(std::move(t));
}

namespace {

// The order of the checks matters: a refused refresh token means signed out even while the access
// token has time left. An unreadable jar also reads as signed out.
SessionState derive_state(SessionStore& store) {
  auto read = read_stored_tokens(store);
  if (!read || !*read) return SessionState::signed_out();
  const StoredTokens& t = **read;
  if (store.holds_rejected_refresh_token(t.refresh_token)) return SessionState::signed_out();
  auto left = seconds_left(t.access_token, store.now());
  if (!left) return SessionState::signed_out();
  // A recorded failure shows only once the token is inside the margin; before that the token is
  // still usable and the failure is passed over.
  if (*left < kTokenMarginSecs) {
    if (auto failure = store.refresh_failure())
      return SessionState::refresh_failing(std::move(*failure));
  }
  // An expired token without a recorded failure still reads as signed in:
  // the next request for credentials renews it.
  std::optional<std::string> display;
  if (t.id_token) display = display_name_from_id_token(*t.id_token);
  return SessionState::signed_in(std::move(display));
}

}  // namespace

SessionState load_session_state(SessionStore& store) {
  SessionState s = derive_state(store);
  store.publish(s);
  return s;
}

bool is_signed_in(const SessionState& s) {
  return !s.is_signed_out();
}

// The name becomes part of cookie names, where ';' or '=' would break the syntax. UTF-8 is
// validated first because the loop below reads continuation bytes without checking bounds.
bool is_valid_cookie_user(std::string_view user) {
  if (user.empty() || !text::is_valid_utf8(user)) return false;
  for (size_t i = 0; i < user.size();) {
    auto c = static_cast<unsigned char>(user[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9:
    // 0x03 shifted by six is 0xC0, and with 0x29 that makes 0xE9.
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(user[i + k]) & 0x3F);
    i += len;
    if (cp == ';' || cp == '=') return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;  // control characters
    if (is_unicode_space(cp)) return false;
  }
  return true;
}

// The value is encoded here and decoded again in find_cookie; the name is used as it is. http_only
// stays false so that the page's own scripts can read the tokens.
PageCookie make_token_cookie(std::string_view name, std::string_view value, bool secure,
                             int64_t now) {
  PageCookie c;
  c.name = std::string(name);
  c.value = encode_cookie_value(value);
  c.path = std::string(kRootPath);
  c.expires = text::sat_add(now, kTokenCookieLifetimeSecs);
  c.secure = secure;
  c.http_only = false;
  c.same_site = SameSite::Strict;
  return c;
}

Result<Unit, CookieJarError> build_token_cookie(CookieSetter& jar, std::string_view name,
                                                std::string_view value, bool secure, int64_t now) {
  auto r = jar.set_cookie(make_token_cookie(name, value, secure, now));
  if (!r) return fail(CookieJarError{std::move(r).error()});
  return Unit{};
}

// Issue time minus local time, positive when the issuer's clock is ahead: iat 1000 at now 990
// gives 10000. A missing, zero or negative iat gives 0.
int64_t clock_drift_ms(std::string_view access_token, int64_t now) {
  auto iat = jwt_iat_claim(access_token);
  if (!iat) return 0;
  int64_t iat_ms = sat_mul_1000(*iat);
  if (iat_ms <= 0) return 0;
  return text::sat_sub(iat_ms, sat_mul_1000(now));
}

// Stops at the first failure and leaves the cookies written so far. A missing ID token removes the
// old one, so it cannot be paired with the new access token; a missing refresh token keeps the
// stored one, which later refreshes still need.
Result<Unit, CookieJarError> write_token_cookies(SessionStore& store, std::string_view user,
                                                 std::string_view access_token,
                                                 const std::optional<std::string>& id_token,
                                                 const std::optional<std::string>& refresh_token) {
  if (!is_valid_cookie_user(user)) return fail(CookieJarError{"invalid user name"});
  CookieSetter& jar = store.cookie_jar();
  const bool secure = store.secure_cookies();
  // Read once, so that all cookies of one write share an expiry and the drift is measured at the
  // same moment.
  const int64_t now = store.now();
  MO_TRY(build_token_cookie(jar, store.last_user_key(), user, secure, now));
  MO_TRY(
      build_token_cookie(jar, store.user_item_key(user, kAccessToken), access_token, secure, now));
  if (id_token) {
    MO_TRY(build_token_cookie(jar, store.user_item_key(user, kIdToken), *id_token, secure, now));
  } else {
    MO_TRY(remove_root_cookie(jar, store.user_item_key(user, kIdToken)));
  }
  if (refresh_token)
    MO_TRY(build_token_cookie(jar, store.user_item_key(user, kRefreshToken), *refresh_token, secure,
                              now));
  MO_TRY(build_token_cookie(jar, store.user_item_key(user, kClockDrift),
                            fmt::format("{}", clock_drift_ms(access_token, now)), secure, now));
  return Unit{};
}

Result<Unit, CookieJarError> store_shared_tokens(SessionStore& store, std::string_view user,
                                                 std::string_view access_token,
                                                 const std::optional<std::string>& id_token,
                                                 const std::optional<std::string>& refresh_token) {
  MO_TRY(write_token_cookies(store, user, access_token, id_token, refresh_token));
  CookieSetter& jar = store.cookie_jar();
  // Unlike a renewal, this must not keep an earlier refresh token beside the new tokens.
  if (!refresh_token) MO_TRY(remove_root_cookie(jar, store.user_item_key(user, kRefreshToken)));
  MO_TRY(build_token_cookie(jar, store.user_item_key(user, kOauthMetadata), kOauthMetadataValue,
                            store.secure_cookies(), store.now()));
  return remove_root_cookie(jar, store.user_item_key(user, kSignInDetails));
}

// Forgets the remembered refusal and failure only; the cookies and a refresh under way are left
// alone.
void clear_cached_credentials(SessionStore& store) {
  store.set_rejected_refresh_token(std::nullopt);
  store.set_refresh_failure(std::nullopt);
}

}  // namespace mo::session
