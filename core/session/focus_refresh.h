// Coming back to the program: after a checkout in the system browser the
// session may carry new rights, so its tokens are renewed when close to
// expiry and the main window reloaded; every return restarts syncing.
#pragma once

#include <stop_token>

#include "core/session/sign_in_context.h"

namespace mo::session {

// Run on a task thread for every window focus. With `after_checkout` (a
// checkout page was opened since the last focus): the state is re-read, the
// tokens renewed when fewer than 300 s are left (failures dropped), the state
// published and the main window reloaded. Always: the sync gate is woken and
// every link gets a sync run. Uses the context's session, sync_wake, shell
// and spawn_sync_for_all_links.
void refresh_session_task(const SignInContext& ctx, bool after_checkout,
                          std::stop_token stop = {});

}  // namespace mo::session
