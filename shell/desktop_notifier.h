// Desktop notices through the session's notification service (libnotify):
// the title, and the body even when it is empty. A notice that cannot be
// shown (no service running) is dropped.
#pragma once

#include "core/app/notice.h"

namespace mo::shell {

class LibnotifyNotifier final : public app::DesktopNotifier {
 public:
  void notify(const app::Notice& notice) override;
};

}  // namespace mo::shell
