/*
 * Hands out the stored token pair or a refreshed one and republishes the session state after
 * either answer. current_credentials decides by the access token's `exp` claim, while
 * refresh_credentials goes straight to refresh_tokens. Both turn a RefreshError into its display
 * text, because their callers receive plain strings.
 */
#include "core/session/credentials.h"

#include "core/base/text.h"
#include "core/session/jwt.h"

namespace mo::session {

namespace {

Result<Credentials, std::string> current_unpublished(SessionStore& store, std::stop_token stop) {
  auto read = read_stored_tokens(store);
  if (!read) return fail(read.error().display());
  if (!*read) return fail(RefreshError::signed_out().display());
  const StoredTokens& stored = **read;
  if (store.holds_rejected_refresh_token(stored.refresh_token))
    return fail(RefreshError::signed_out().display());
  auto exp = jwt_exp_claim(stored.access_token);
  if (!exp) return fail(RefreshError::signed_out().display());

  Credentials current{stored.access_token, stored.id_token};
  const int64_t now = store.now();
  // With exp 1000 and now 700 the difference is 300 and the stored pair is returned; at now 701 it
  // is 299 and a refresh starts.
  if (text::sat_sub(*exp, now) >= kTokenMarginSecs) return current;

  auto refreshed = refresh_tokens(store, stored.access_token, stop);
  if (refreshed) return std::move(*refreshed);
  const RefreshError& e = refreshed.error();
  // A flaky token service must not stop work while the old token still
  // works; once it has expired the failure reaches the caller.
  bool transient =
      e.kind == RefreshError::Kind::Network || e.kind == RefreshError::Kind::UnexpectedReply;
  if (transient && *exp > now) return current;
  return fail(e.display());
}

}  // namespace

Result<Credentials, std::string> current_credentials(SessionStore& store, std::stop_token stop) {
  // The result is held back until load_session_state has run, so a failed refresh is published as
  // well.
  auto r = current_unpublished(store, stop);
  // The published state follows what this request saw.
  load_session_state(store);
  return r;
}

Result<Credentials, std::string> refresh_credentials(SessionStore& store, const Credentials& failed,
                                                     std::stop_token stop) {
  auto r = refresh_tokens(store, failed.access_token, stop);
  load_session_state(store);
  if (!r) return fail(r.error().display());
  return std::move(*r);
}

}  // namespace mo::session
