// A CredentialSource for tests: fixed tokens, a scripted refresh, counters.
//
//   auto creds = std::make_shared<FakeCredentials>();      // "token-1"
//   creds->set_refresh_result(Credentials{"token-2", "id-2"});
//   creds->fail_current("not signed in");                  // or fail_refresh(...)
//   ApiClient client(url, settings, creds, clock, transport);
//   EXPECT_EQ(creds->refresh_calls(), 1);
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/api/client.h"

namespace mo::testing {

class FakeCredentials final : public api::CredentialSource {
 public:
  explicit FakeCredentials(api::Credentials current = {"token-1", std::nullopt});

  // After a successful refresh, current_credentials hands out the new tokens.
  void set_refresh_result(api::Credentials fresh);
  void fail_current(std::string text);
  void fail_refresh(std::string text);

  Result<api::Credentials, std::string> current_credentials(std::stop_token stop) override;
  Result<api::Credentials, std::string> refresh_credentials(const api::Credentials& rejected,
                                                            std::stop_token stop) override;

  int current_calls();
  int refresh_calls();
  // The tokens each refresh was asked to replace.
  std::vector<api::Credentials> rejected();

 private:
  std::mutex mu_;
  api::Credentials current_;
  api::Credentials refreshed_{"token-2", std::nullopt};
  std::optional<std::string> current_failure_;
  std::optional<std::string> refresh_failure_;
  int current_calls_ = 0;
  int refresh_calls_ = 0;
  std::vector<api::Credentials> rejected_;
};

}  // namespace mo::testing
