/*
 * Decides whether a delayed navigation gives way, by comparing the window's counts now with those
 * noted earlier.
 */
#include "shell/app/window_handle.h"

#include "shell/app/local_page.h"

namespace mo::shell {

bool deferred_navigation_yields(WindowHandle::Deferred kind, WindowHandle::Mark since,
                                WindowHandle::Mark now, std::string_view last_asked) {
  const bool asked_since = now.asked != since.asked;
  switch (kind) {
    case WindowHandle::Deferred::Jump:
    case WindowHandle::Deferred::Asked:
      return asked_since;
    case WindowHandle::Deferred::Fallback:
      // With asked gone from 2 to 3 by a site page, Jump yields but Fallback goes ahead.
      return asked_since && is_local_page(last_asked);
    case WindowHandle::Deferred::Return:
      return now.loads != since.loads;
  }
  return false;
}

}  // namespace mo::shell
