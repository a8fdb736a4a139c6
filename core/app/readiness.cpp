#include "core/app/readiness.h"

#include "core/base/log.h"

namespace mo::app {

bool is_offline(const Core& core) { return core.connectivity.get(); }

bool is_signed_in(const Core& core) { return session::is_signed_in(core.session->state()); }

session::SessionState read_session_state(Core& core) {
  if (core.on_main_thread()) {
    // The jar is served by this very thread: asking it would wait forever.
    logf("refused to read the session on the main thread; using the last known state");
    return core.session->state();
  }
  return session::load_session_state(*core.session);
}

bool can_sync(Core& core) {
  if (is_offline(core)) return false;
  return session::is_signed_in(read_session_state(core));
}

}  // namespace mo::app
