/*
 * Describes the main window and connects its events to the application's handlers.
 * build_main_window fills a spec and a set of hooks, creates the window from them, and only on
 * success stores it in the shell, registers it with the app and installs the callback that decides
 * on navigation. The hooks forward what the window and its page report to functions that take the
 * AppHandle.
 */
#include "shell/main_window.h"

#include <gtk/gtk.h>

#include "shell/app/navigation.h"
#include "shell/app/site_loading.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/page_bridge.h"
#include "shell/platform/web_engine.h"
#include "shell/platform/web_view_window.h"
#include "shell/platform/window_state.h"

namespace mo::shell {

Result<Unit, std::string> build_main_window(Shell& shell,
                                            std::optional<std::filesystem::path> geometry_file) {
  platform::WebViewWindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  spec.title = "Morsella";
  spec.width = kMainWidth;
  spec.height = kMainHeight;
  spec.min_width = kMainMinWidth;
  spec.min_height = kMainMinHeight;
  spec.url = std::string(kLaunchPageUrl);

  platform::WebViewHooks hooks;
  // Most hooks hold this bare pointer, so the AppHandle must outlive them; on_destroyed holds a
  // shared_ptr of its own.
  AppHandle* app = shell.app.get();
  hooks.on_page_load = [app](const std::string& url, bool finished) {
    on_page_load(*app, url, finished);
  };
  hooks.on_shown_document = [app](const std::string& url) { on_shown_document(*app, url); };
  hooks.on_load_failed = [app](const std::string& uri, const LoadError& error) {
    return on_load_failed(*app, uri, error);
  };
  // The optional path is copied into the hook, so the hook does not depend on the parameter's
  // lifetime; without a path no geometry is kept.
  hooks.on_built = [geometry_file](GtkWindow* window) {
    if (geometry_file)
      platform::keep_window_geometry(window, *geometry_file, kMainMinWidth, kMainMinHeight);
  };
  // Must name the same label as spec.label, or the removal would miss this window.
  hooks.on_destroyed = [app = shell.app] { app->remove_window(kMainWindowLabel); };
  hooks.on_new_window = [app](const std::string& uri) { on_new_window(*app, uri); };
  hooks.on_focused = [app] { on_window_focused(*app); };
  hooks.on_web_process_gone = [app] { on_web_process_gone(*app); };
  hooks.on_reload_asked = [app] { reload_main_window(*app); };

  auto window = platform::WebViewWindow::create(shell.gtk_app, *shell.engine, shell.bridge,
                                                shell.main_thread, std::move(spec),
                                                std::move(hooks));
  if (!window) return fail(std::string("the main window could not be built"));
  shell.main_window = window;
  shell.app->add_window(window);
  window->configure_webview(kWebAppName, kWebAppVersion,
                            [app](std::optional<std::string_view> uri, bool user_started) {
                              return on_decide_policy(*app, uri, user_started);
                            });
  return Unit{};
}

}  // namespace mo::shell
