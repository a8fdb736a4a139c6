// The core's access to the page's cookies: the main web view's cookie jar,
// for the site's host. Each call hands the work to the main thread and waits
// for the answer (at most 10 s); a call made on the main thread itself is
// refused at once. Cookie values never reach a log or an error text.
#pragma once

#include <memory>

#include "core/base/clock.h"
#include "core/session/cookies.h"

namespace mo::shell {

class Shell;

inline constexpr Millis kCookieCallLimit{10'000};
inline constexpr int64_t kLastExpiry = 253402300799;  // 9999-12-31T23:59:59Z

std::shared_ptr<session::CookieSetter> make_page_cookies(Shell& shell);

}  // namespace mo::shell
