// A mock site started for one test on a free port and stopped at its end,
// checking that stopping left no thread of the site behind.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/mock/mock_site.h"
#include "mock/raw_http.h"

namespace mo::mock::testing {

class MockSiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_before = thread_count();
    auto started = try_start_mock_site();
    ASSERT_TRUE(started) << started.error().display();
    site.emplace(std::move(*started));
  }
  void TearDown() override {
    site.reset();
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);
  }
  std::string exchange(std::string_view request) { return raw_exchange(site->port(), request); }
  // The site's URL for a path that starts with "/".
  std::string url(std::string_view path) const {
    return site->base_url() + std::string(path.substr(1));
  }

  size_t threads_before = 0;
  std::optional<MockSite> site;
};

}  // namespace mo::mock::testing
