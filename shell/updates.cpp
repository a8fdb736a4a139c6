// The updater's place in the set-up: its settings decided once, its state
// managed for the run, the start-up line, and the daily check for an AppImage.
#include <unistd.h>

#include "core/api/curl_transport.h"
#include "core/base/log.h"
#include "shell/build_config.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/update_desktop.h"
#include "shell/shell.h"
#include "shell/update/updater.h"

namespace mo::shell {

void setup_updates(Shell& shell) {
  auto updates = std::make_shared<update::Updates>();
  updates->settings = update::update_settings(shell.environment, build::kUpdatePublicKey,
                                              update::UpdateEnvironment::from_process());
  updates->transport = api::make_curl_transport();
  updates->desktop = std::make_shared<platform::GtkUpdateDesktop>(shell.main_thread, shell.options.args,
                                                                  shell.app->opener());
  updates->clock = shell.core->clock;
  if (!shell.app->manage(updates)) return;
  logf("{}", update::update_startup_line(updates->settings));
  if (updates->settings.endpoint && updates->settings.install_kind == update::InstallKind::AppImage)
    shell.app->spawn("update check", [updates](std::stop_token stop) { update::background_update_check(*updates, stop); });
}

}  // namespace mo::shell
