// The session as the API client's credential source: the page's tokens while
// they are good, renewed at the token service when they are about to expire
// or were refused, with the sign-in state published after every answer.
#pragma once

#include <stop_token>
#include <string>
#include <utility>

#include "core/api/client.h"
#include "core/base/result.h"
#include "core/session/refresh.h"
#include "core/session/session_store.h"

namespace mo::session {

// The stored tokens while at least 300 s are left; otherwise a refresh. A
// refresh that fails for network reasons or an unexpected reply falls back to
// the stored tokens while they have not expired. Errors are the texts of the
// session's errors ("signed out", "cookie jar: …", "network error during
// refresh: …", "unexpected reply during refresh: …").
Result<Credentials, std::string> current_credentials(SessionStore& store,
                                                     std::stop_token stop = {});
// Refreshes now, replacing `failed` (the tokens the service just refused);
// never falls back to them.
Result<Credentials, std::string> refresh_credentials(SessionStore& store, const Credentials& failed,
                                                     std::stop_token stop = {});

// The API client's credential source: one shared reference to the session.
class SessionCredentialSource final : public api::CredentialSource {
 public:
  explicit SessionCredentialSource(SessionPtr session) : session_(std::move(session)) {}
  Result<Credentials, std::string> current_credentials(std::stop_token stop) override {
    return session::current_credentials(*session_, std::move(stop));
  }
  Result<Credentials, std::string> refresh_credentials(const Credentials& rejected,
                                                       std::stop_token stop) override {
    return session::refresh_credentials(*session_, rejected, std::move(stop));
  }

 private:
  SessionPtr session_;
};

}  // namespace mo::session
