// Coming back to the program: renewal after a checkout against a token
// service on 127.0.0.1, reload, and the sync wake-ups of every focus.
#include <gtest/gtest.h>

#include "core/api/curl_transport.h"
#include "core/session/focus_refresh.h"
#include "core/session/refresh.h"
#include "session_fixture.h"
#include "support/fake_shell_hooks.h"
#include "support/http_fixture.h"

using namespace mo::session;
using namespace mo::testing;
using mo::json::OrderedJson;

namespace {


// Runs refresh_session_task with its flag for a preceding checkout off and on, and checks the
// requests to the token service, the reloads and the start of syncing. Without a checkout the task
// only starts syncing. With one it rereads the session, renews it when expiry is near, publishes
// the state and reloads, even if the renewal fails. The task works through ctx, which ties
// together the harness store, the fake shell and a counter of sync runs.
class FocusRefresh : public ::testing::Test {
 protected:
  HttpFixture service;
  SessionHarness h{service.url("/"), mo::api::make_curl_transport()};
  std::shared_ptr<FakeShellHooks> shell = std::make_shared<FakeShellHooks>();
  int sync_runs = 0;
  // The lambda runs while the fixture is being built and reads h and shell, so both must be
  // declared above ctx.
  SignInContext ctx = [this] {
    SignInContext c;
    c.session = h.store;
    c.sync_wake = std::make_shared<mo::Notify>();
    c.shell = shell;
    c.spawn_sync_for_all_links = [this] { ++sync_runs; };
    return c;
  }();

  // The page's session with `left` seconds on its access token.
  void page_session(int64_t left) {
    h.page_stores(kUser, jwt_with_exp(kNow + left, kNow - 3000),
                  make_jwt(OrderedJson{{"email", kUser}}), "refresh-1");
  }
  void token_service_renews() {
    OrderedJson result{{"AccessToken", jwt_with_exp(kNow + 3600, kNow)},
                       {"IdToken", make_jwt(OrderedJson{{"email", "renewed@example.org"}})}};
    service.reply("/", 200, mo::json::to_compact(OrderedJson{{"AuthenticationResult", result}}),
                  {}, "application/x-amz-json-1.1");
  }
  void expect_syncs_started() {
    // Taking the wake-up uses it up, so a later call proves a new one. The counter has no such
    // reset: a test that runs the task twice sets sync_runs back to 0 in between.
    EXPECT_TRUE(ctx.sync_wake->try_take());
    EXPECT_EQ(sync_runs, 1);
  }
};

}  // namespace

TEST_F(FocusRefresh, WithoutACheckoutOnlyStartsSyncing) {
  page_session(100);
  // The service would renew if asked, and the 100 s left would call for it, so the zero requests
  // below are due to the flag alone.
  token_service_renews();
  refresh_session_task(ctx, false);
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_EQ(shell->reloads(), 0);
  EXPECT_EQ(h.jar->list_calls(), 0) << "the session was not even read";
  expect_syncs_started();
}

TEST_F(FocusRefresh, AfterACheckoutWithAnHourLeftRereadsAndReloadsWithoutARequest) {
  page_session(3600);
  token_service_renews();
  refresh_session_task(ctx, true);
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_EQ(h.store->state(), SessionState::signed_in(kUser));
  EXPECT_EQ(shell->reloads(), 1);
  expect_syncs_started();
}

TEST_F(FocusRefresh, AfterACheckoutNearExpiryRenewsOnceThenPublishesAndReloads) {
  page_session(100);
  token_service_renews();
  refresh_session_task(ctx, true);
  EXPECT_EQ(service.requests("/").size(), 1u);
  // The renewed id token names another address than the page's, so this state can only come from
  // the new tokens.
  EXPECT_EQ(h.store->state(), SessionState::signed_in("renewed@example.org"));
  EXPECT_EQ(shell->reloads(), 1);
  expect_syncs_started();
}

TEST_F(FocusRefresh, FailuresInsideAreDroppedAndADeadRefreshTokenIsNotSentAgain) {
  page_session(100);
  // Marks the page's refresh token as already refused. The task must end signed out without
  // sending it, and still reload and start syncing.
  h.store->set_rejected_refresh_token("refresh-1");
  refresh_session_task(ctx, true);
  EXPECT_EQ(service.requests().size(), 0u);
  EXPECT_EQ(h.store->state(), SessionState::signed_out());
  EXPECT_EQ(shell->reloads(), 1);
  expect_syncs_started();

  // The token service down: the failure is recorded and shown, nothing more.
  h.store->set_rejected_refresh_token(std::nullopt);
  sync_runs = 0;
  service.reply("/", 503, "<html>busy</html>");
  refresh_session_task(ctx, true);
  // The first run sent nothing, so this one request belongs to the second. The reloads add up over
  // both runs.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(h.store->state(),
            SessionState::refresh_failing("unexpected reply during refresh: status 503"));
  EXPECT_EQ(shell->reloads(), 2);
  expect_syncs_started();
}
