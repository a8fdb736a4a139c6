#include "core/session/focus_refresh.h"

#include "core/session/jwt.h"
#include "core/session/refresh.h"

namespace mo::session {

namespace {

// Renews the page's tokens when they have fewer than 300 s left. A dead
// refresh token is not sent again; every failure is dropped (the state
// published next shows what it left behind).
void renew_if_expiring(SessionStore& session, std::stop_token stop) {
  auto read = read_stored_tokens(session);
  if (!read || !*read) return;
  const StoredTokens& stored = **read;
  if (session.holds_rejected_refresh_token(stored.refresh_token)) return;
  auto left = seconds_left(stored.access_token, session.now());
  if (!left || *left >= kTokenMarginSecs) return;
  (void)refresh_tokens(session, stored.access_token, std::move(stop));
}

}  // namespace

void refresh_session_task(const SignInContext& ctx, bool after_checkout, std::stop_token stop) {
  if (after_checkout) {
    SessionStore& session = *ctx.session;
    (void)load_session_state(session);
    renew_if_expiring(session, stop);
    (void)load_session_state(session);
    ctx.shell->reload_main_window();
  }
  ctx.sync_wake->notify_one();
  if (ctx.spawn_sync_for_all_links) ctx.spawn_sync_for_all_links();
}

}  // namespace mo::session
