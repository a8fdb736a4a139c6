// A test fixture with an API client on "https://api.test" whose exchanges a
// scripted fake transport answers, on an auto-advancing manual clock (back-off
// sleeps pass at once), with fixed fake credentials.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/api/client.h"
#include "core/base/clock.h"
#include "support/fake_credentials.h"
#include "support/fake_transport.h"

namespace mo::testing {

class ScriptedApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->set_auto_advance(true);
    client = std::make_unique<api::ApiClient>("https://api.test", api::ApiSettings{}, creds, clock,
                                              fake);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>(clock);
  std::shared_ptr<FakeCredentials> creds = std::make_shared<FakeCredentials>();
  std::unique_ptr<api::ApiClient> client;
};

}  // namespace mo::testing
