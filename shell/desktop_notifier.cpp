/*
 * Shows one notice through libnotify, initialising the library on the first call only and
 * releasing the notification object and any error before it returns.
 */
#include "shell/desktop_notifier.h"

#include <libnotify/notify.h>

#include <mutex>

namespace mo::shell {

void LibnotifyNotifier::notify(const app::Notice& notice) {
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Morsella"); });
  NotifyNotification* shown =
      notify_notification_new(notice.title.c_str(), notice.body.c_str(), nullptr);
  if (!shown) return;
  GError* error = nullptr;
  notify_notification_show(shown, &error);
  g_clear_error(&error);
  g_object_unref(shown);
}

}  // namespace mo::shell
