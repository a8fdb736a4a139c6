/*
 * Checks the pretend sign-in: a token built from a given time, the blocking write that puts it in
 * the core's session, and the blocking read of cookie names. The tests work through the harness's
 * core and its cookie jar, which can be told to refuse writes or to act as if no window were open.
 * Both blocking calls need a thread other than the one set as the core's main thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/core_fixture.h"
#include "core/base/crypto.h"
#include "core/mock/mock_session.h"
#include "core/session/jwt.h"

using namespace mo;
using namespace mo::mock;

namespace {

class MockSession : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so cookies, refusals and the main thread
  // set in one test do not reach the next.
  mo::testing::CoreHarness h;
};

TEST_F(MockSession, TokenIsFixedForATime) {
  EXPECT_EQ(mock_id_token(1'700'000'000), mock_id_token(1'700'000'000));
  EXPECT_NE(mock_id_token(1'700'000'000), mock_id_token(1'700'000'001));

  std::string token = mock_id_token(0);
  auto first_dot = token.find('.');
  auto last_dot = token.rfind('.');
  // The header's 14 bytes make 19 base64url characters without padding, and they do not change
  // with the time.
  EXPECT_EQ(first_dot, 19u);
  EXPECT_EQ(token.substr(0, first_dot), mock_id_token(123).substr(0, 19));
  EXPECT_EQ(token.size() - last_dot - 1, 6u);
  EXPECT_EQ(crypto::base64url_decode(token.substr(0, first_dot)), R"({"alg":"none"})");
  // The expiry is the issue time plus 31536000 seconds, which is 365 days.
  EXPECT_EQ(crypto::base64url_decode(token.substr(first_dot + 1, last_dot - first_dot - 1)),
            R"({"email":"smoke-user@example.test","exp":31536000,"iat":0,"sub":"smoke-user",)"
            R"("username":"smoke-user"})");
}

TEST_F(MockSession, WriteSignsInAtTheCoreClockTime) {
  auto written = write_mock_session_blocking(*h.core);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(h.core->session->state(), session::SessionState::signed_in("smoke-user@example.test"));
  auto stored = session::read_stored_tokens(*h.core->session);
  // The read can fail, or succeed and hold no tokens, so both layers are checked before use.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->user, "smoke-user");
  EXPECT_EQ((*stored)->access_token, mock_id_token(mo::testing::kCoreStart));
  EXPECT_EQ((*stored)->id_token, mock_id_token(mo::testing::kCoreStart));
  EXPECT_EQ((*stored)->refresh_token, "fake-renewal");
}

TEST_F(MockSession, RefusedWriteKeepsTheCredentials) {
  // Set before the refused write, so the last two checks can show that a failed write clears
  // neither value.
  h.core->session->set_rejected_refresh_token("old-refresh");
  h.core->session->set_refresh_failure("the service was down");
  h.jar->fail_writes_after(0, "the web view refused the cookie");
  auto written = write_mock_session_blocking(*h.core);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("could not write the mock session: ")) << written.error();
  EXPECT_NE(written.error().find("the web view refused the cookie"), std::string::npos);
  EXPECT_EQ(h.core->session->rejected_refresh_token(), "old-refresh");
  EXPECT_EQ(h.core->session->refresh_failure(), "the service was down");
}

TEST_F(MockSession, CookieNamesInTheJarsOrder) {
  h.jar->put("zeta", "1");
  h.jar->put("mo_page_cookie", "from-the-page");
  h.jar->put("alpha", "2");
  // "zeta" before "alpha" shows that the names are not sorted.
  EXPECT_EQ(read_cookie_names_blocking(*h.core),
            (std::vector<std::string>{"zeta", "mo_page_cookie", "alpha"}));
  h.jar->set_window_open(false);
  EXPECT_TRUE(read_cookie_names_blocking(*h.core).empty());
}

TEST_F(MockSession, RefusedOnTheThreadThatServesTheJar) {
  h.jar->put("mo_page_cookie", "from-the-page");
  h.core->set_main_thread(std::this_thread::get_id());
  // Counted after the setup, so an unchanged sum shows that both refusals came before the jar was
  // touched.
  int calls = h.jar->list_calls() + h.jar->write_calls();
  auto written = write_mock_session_blocking(*h.core);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("could not write the mock session: "));
  EXPECT_TRUE(read_cookie_names_blocking(*h.core).empty());
  EXPECT_EQ(h.jar->list_calls() + h.jar->write_calls(), calls);
}

}  // namespace
