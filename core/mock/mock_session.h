// A fixed sign-in for the test-mock program: unsigned tokens for
// "smoke-user" written where the page keeps its session, and an in-memory
// cookie jar standing in for the web view's when there is no window.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/session/cookies.h"
#include "core/session/session_store.h"

namespace mo::app {
class Core;
}

namespace mo::mock {

inline constexpr std::string_view kMockUser = "smoke-user";
inline constexpr std::string_view kMockRefreshToken = "fake-renewal";
// A reserved test domain: never a real mailbox.
inline constexpr std::string_view kMockEmailDomain = "example.test";

// An unsigned token ({"alg":"none"}) whose claims (email, exp a year after
// `now`, iat, sub, username) are written in key order.
std::string mock_id_token(int64_t now);

// Writes the mock session through the session's cookie jar, forgets cached
// credentials and reads the state back; an error text unless signed in.
Result<Unit, std::string> write_mock_session_blocking(session::SessionStore& store, int64_t now);
// The same on the core's session at the core's clock time. Refused on the
// thread that serves the cookie jar, which it would wait for.
Result<Unit, std::string> write_mock_session_blocking(app::Core& core);

// The names of the main window's cookies, in the jar's order, after a fresh
// read of the session state. Empty when the jar fails, and on the thread
// that serves the jar.
std::vector<std::string> read_cookie_names_blocking(app::Core& core);

// The cookies of a page that is not shown anywhere, kept in memory.
class MemoryCookieJar final : public session::CookieSetter {
 public:
  Result<std::vector<session::PageCookie>, std::string> list_cookies() override;
  Result<Unit, std::string> set_cookie(const session::PageCookie& cookie) override;
  Result<Unit, std::string> remove_cookie(std::string_view name, std::string_view path) override;

 private:
  std::mutex mu_;
  std::vector<session::PageCookie> cookies_;
};

}  // namespace mo::mock
