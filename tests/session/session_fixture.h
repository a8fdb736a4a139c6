// A session over a fake cookie jar and a manual clock, with helpers that
// store tokens the way the page does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/session/refresh.h"
#include "core/session/session_store.h"
#include "support/fake_cookie_jar.h"
#include "support/test_tokens.h"

namespace mo::testing {

inline constexpr const char* kClientId = "client42";
inline constexpr int64_t kNow = 1'700'000'000;
// The user the page's tokens are stored for.
inline const std::string kUser = "ada@example.org";

// A transport for tests that must not reach the network.
class NoNetwork final : public api::HttpTransport {
 public:
  Result<Unit, api::TransportError> perform(const api::HttpRequest&, api::BodySink&,
                                            std::stop_token) override {
    ADD_FAILURE() << "unexpected request";
    return fail(api::TransportError{api::TransportError::Kind::Connect, "no network"});
  }
};

inline std::string cookie_name(const std::string& user, const std::string& item) {
  return std::string("CognitoIdentityServiceProvider.") + kClientId + "." + user + "." + item;
}
inline std::string last_user_name() {
  return std::string("CognitoIdentityServiceProvider.") + kClientId + ".LastAuthUser";
}

struct SessionHarness {
  std::shared_ptr<FakeCookieJar> jar = std::make_shared<FakeCookieJar>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0, kNow);
  session::SessionPtr store;

  explicit SessionHarness(std::string token_url = "https://cognito-idp.eu-west-2.amazonaws.com/",
                          api::TransportPtr http = std::make_shared<NoNetwork>(),
                          bool secure = true, Millis request_timeout = Millis(30'000)) {
    session::SessionSettings s;
    s.client_id = kClientId;
    s.token_service_url = std::move(token_url);
    s.sign_in_base = "https://auth.example.org/";
    s.secure_cookies = secure;
    s.request_timeout = request_timeout;
    auto opened = session::open_session_store(std::move(s), jar, std::move(http), clock);
    if (!opened) ADD_FAILURE() << opened.error().display();
    store = *opened;
  }

  // A session built from `s` as given (the client id should stay kClientId).
  SessionHarness(session::SessionSettings s, api::TransportPtr http) {
    auto opened = session::open_session_store(std::move(s), jar, std::move(http), clock);
    if (!opened) ADD_FAILURE() << opened.error().display();
    store = *opened;
  }

  // Stores a session the way the page's library does (values encoded).
  void page_stores(const std::string& user, const std::string& access,
                   std::optional<std::string> id = std::nullopt,
                   std::optional<std::string> refresh = std::nullopt) {
    jar->put(last_user_name(), session::encode_cookie_value(user));
    jar->put(cookie_name(user, "accessToken"), session::encode_cookie_value(access));
    if (id) jar->put(cookie_name(user, "idToken"), session::encode_cookie_value(*id));
    if (refresh)
      jar->put(cookie_name(user, "refreshToken"), session::encode_cookie_value(*refresh));
  }

  std::optional<std::string> page_value(const std::string& user, const std::string& item) const {
    return jar->decoded(cookie_name(user, item));
  }
};

}  // namespace mo::testing
