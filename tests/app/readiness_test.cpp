/*
 * Checks how the core decides whether it may sync: offline, or on the main thread, it answers
 * without touching the cookie jar, and otherwise it reads the stored session. The jar's count of
 * list calls shows which path was taken.
 */
#include <gtest/gtest.h>

#include "core/app/readiness.h"
#include "core_fixture.h"

using namespace mo;
using namespace mo::app;
using mo::testing::CoreHarness;

TEST(Readiness, OfflineNeverReadsTheSession) {
  CoreHarness h;
  h.sign_in();
  mark_offline(*h.core);
  EXPECT_TRUE(is_offline(*h.core));
  EXPECT_FALSE(can_sync(*h.core));
  EXPECT_EQ(h.jar->list_calls(), 0);
}

TEST(Readiness, OnlineAnswersFromTheStoredSession) {
  CoreHarness h;
  Core& core = *h.core;
  // No stored tokens: signed out, and published as such.
  core.session->publish(session::SessionState::signed_in(std::nullopt));
  EXPECT_FALSE(can_sync(core));
  EXPECT_EQ(h.jar->list_calls(), 1);
  EXPECT_TRUE(core.session->state().is_signed_out());
  EXPECT_FALSE(is_signed_in(core));

  h.sign_in();
  EXPECT_TRUE(can_sync(core));
  EXPECT_TRUE(is_signed_in(core));

  // A session whose renewal keeps failing still counts as signed in.
  std::string prefix = "CognitoIdentityServiceProvider." + core.session->client_id() + ".ada.";
  // The token runs out 100 seconds ahead on the test clock, so it is still valid when the refresh
  // failure is set.
  h.jar->put(prefix + "accessToken", mo::testing::jwt_with_exp(h.clock->unix_now() + 100));
  core.session->set_refresh_failure("network error during refresh: timed out");
  EXPECT_TRUE(can_sync(core));
  EXPECT_EQ(core.session->state().kind, session::SessionState::Kind::RefreshFailing);
  EXPECT_TRUE(is_signed_in(core));
}

TEST(Readiness, TheMainThreadIsNeverMadeToWaitForItself) {
  CoreHarness h;
  h.sign_in();
  h.core->set_main_thread(std::this_thread::get_id());
  EXPECT_TRUE(read_session_state(*h.core).is_signed_out());  // the published state
  EXPECT_FALSE(can_sync(*h.core));
  EXPECT_EQ(h.jar->list_calls(), 0);

  // Any other thread reads the jar.
  bool can = false;
  // Joined at once, so the thread has finished writing can before it is read.
  std::thread([&] { can = can_sync(*h.core); }).join();
  EXPECT_TRUE(can);
  EXPECT_EQ(h.jar->list_calls(), 1);
}
