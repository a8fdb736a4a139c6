// The shared tests of whether background work that needs the service may
// run: the core is online and the session is not signed out (a session whose
// refresh is failing still counts as signed in).
#pragma once

#include "core/app/core.h"
#include "core/session/state.h"

namespace mo::app {

// The connectivity watch's current value (true = offline). Never waits.
bool is_offline(const Core& core);
// The published session state is anything but signed out. Reads no cookie.
bool is_signed_in(const Core& core);
// Reads the stored session through the shell's cookie jar, derives the state
// and publishes it. Blocks on the jar, so it refuses to run on the thread
// that serves the jar (it then logs and gives the published state).
session::SessionState read_session_state(Core& core);
// False when offline (without reading the session); otherwise whether the
// stored session is signed in. Same thread rule as read_session_state.
bool can_sync(Core& core);

}  // namespace mo::app
