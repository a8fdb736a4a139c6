/*
 * Signs a fixed user in without a real server: an unsigned token is built and stored through the
 * session code, and the session state is then loaded again, so success means that same code
 * accepts what was written. The forms taking a Core turn away its main thread before touching the
 * jar. The in-memory jar keeps its cookies in one list, which each call locks for its whole
 * duration.
 */
#include "core/mock/mock_session.h"

#include <fmt/format.h>

#include "core/app/core.h"
#include "core/base/crypto.h"
#include "core/base/json.h"

namespace mo::mock {

std::string mock_id_token(int64_t now) {
  // The lifetime is 365 days of 86,400 seconds: with `now` at 1,000, `exp` is 31,537,000.
  json::SortedJson claims = {
      {"email", fmt::format("{}@{}", kMockUser, kMockEmailDomain)},
      {"exp", now + 31'536'000},
      {"iat", now},
      {"sub", std::string(kMockUser)},
      {"username", std::string(kMockUser)},
  };
  return crypto::base64url_encode(R"({"alg":"none"})") + "." +
         crypto::base64url_encode(json::to_compact(claims)) + ".mocksg";
}

Result<Unit, std::string> write_mock_session_blocking(session::SessionStore& store, int64_t now) {
  std::string token = mock_id_token(now);
  // The one token is passed for both token arguments; only the refresh token differs.
  auto written = session::store_shared_tokens(store, kMockUser, token, token,
                                              std::string(kMockRefreshToken));
  if (!written)
    return fail(fmt::format("could not write the mock session: {}", written.error().display()));
  // Done after the write and before the read-back, so credentials cached for an earlier session do
  // not outlive it.
  session::clear_cached_credentials(store);
  auto state = session::load_session_state(store);
  if (state.kind != session::SessionState::Kind::SignedIn)
    return fail(fmt::format("the mock session was not read back as signed in: {}", state.debug()));
  return Unit{};
}

Result<Unit, std::string> write_mock_session_blocking(app::Core& core) {
  if (core.on_main_thread())
    return fail(std::string(
        "could not write the mock session: the cookie jar cannot be waited for on its own thread"));
  return write_mock_session_blocking(*core.session, core.clock->unix_now());
}

std::vector<std::string> read_cookie_names_blocking(app::Core& core) {
  if (core.on_main_thread()) return {};
  (void)session::load_session_state(*core.session);
  auto cookies = core.session->cookie_jar().list_cookies();
  std::vector<std::string> names;
  // A failed listing looks the same to the caller as an empty jar.
  if (!cookies) return names;
  names.reserve(cookies->size());
  for (auto& c : *cookies) names.push_back(std::move(c.name));
  return names;
}

Result<std::vector<session::PageCookie>, std::string> MemoryCookieJar::list_cookies() {
  std::lock_guard g(mu_);
  return cookies_;
}

Result<Unit, std::string> MemoryCookieJar::set_cookie(const session::PageCookie& cookie) {
  std::lock_guard g(mu_);
  for (auto& c : cookies_) {
    // Name and path together identify a cookie, so one name under "/" and "/a" makes two entries.
    // A match is replaced in place and keeps its position in the list.
    if (c.name == cookie.name && c.path == cookie.path) {
      c = cookie;
      return Unit{};
    }
  }
  cookies_.push_back(cookie);
  return Unit{};
}

Result<Unit, std::string> MemoryCookieJar::remove_cookie(std::string_view name,
                                                         std::string_view path) {
  std::lock_guard g(mu_);
  // Removing a cookie that is not there also succeeds.
  std::erase_if(cookies_, [&](const session::PageCookie& c) { return c.name == name && c.path == path; });
  return Unit{};
}

}  // namespace mo::mock
