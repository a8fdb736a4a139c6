// The application's set-up: folders, the shell's State, the live site's
// grant, the core, the web engine with its schemes, the main window and the
// core's background work.
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/log.h"
#include "core/session/device_name.h"
#include "shell/acl/remote_site.h"
#include "shell/app/core_settings.h"
#include "shell/app/core_task.h"
#include "shell/app/navigation.h"
#include "shell/app/offline_scheme.h"
#include "shell/app/site_loading.h"
#include "shell/app/private_folder.h"
#include "shell/app/program_identity.h"
#include "shell/app/url_scheme.h"
#include "shell/context/page_server.h"
#include "shell/desktop_notifier.h"
#include "shell/main_window.h"
#include "shell/app/downloads.h"
#include "shell/menus.h"
#include "shell/page_cookies.h"
#include "shell/platform/app_scheme.h"
#include "shell/platform/downloads.h"
#include "shell/platform/folder_dialog.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/page_bridge.h"
#include "shell/platform/web_engine.h"
#include "shell/platform/web_view_window.h"
#include "shell/platform/window_icon.h"
#include "shell/shell.h"

namespace mo::shell {

namespace {

namespace fs = std::filesystem;

fs::path user_downloads_folder() {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && *d) return d;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

// Error messages of the sign-in, as a dialog over the main window that
// nobody waits for.
std::shared_ptr<ErrorDialog> error_dialog(Shell& shell) {
  return std::make_shared<ErrorDialog>(ErrorDialog{
      [main = shell.main_thread, &shell](std::string title, std::string text) {
        main->post([&shell, title = std::move(title), text = std::move(text)] {
          GtkWindow* parent = shell.main_window ? shell.main_window->gtk_window() : nullptr;
          GtkWidget* dialog =
              gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                     GTK_BUTTONS_CLOSE, "%s", text.c_str());
          gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
          g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
          gtk_widget_show(dialog);
        });
      }});
}

fs::path this_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("mo-desktop") : exe;
}

}  // namespace

Result<Unit, std::string> setup_app(Shell& shell) {
  const bool smoke = static_cast<bool>(shell.smoke);
  std::optional<MockServices::Folders> smoke_folders;
  if (smoke) smoke_folders = shell.mock->smoke_folders();

  // Downloads: a fresh private folder in smoke mode, else the user's.
  fs::path downloads;
  if (smoke) {
    downloads = smoke_folders->downloads;
    MO_TRY(make_new_private_folder(downloads));
  } else {
    downloads = user_downloads_folder();
    std::error_code ec;
    fs::create_directories(downloads, ec);  // a failure shows when a download starts
  }

  // Every window and dialog of the program shows the application's icon.
  if (!platform::use_as_default_window_icon(shell.context->default_window_icon))
    logf("the window icon is unusable");

  // The shell's State.
  shell.state = std::make_shared<State>(shell.environment, downloads, shell.smoke);
  shell.app->manage(shell.state);

  // The live site's six commands.
  if (auto granted = shell.authority->grant_capability(
          remote_site_capability(shell.environment.site_url));
      !granted) {
    logf("the remote-site capability does not resolve: {}", granted.error().display());
    std::abort();
  }

  // The core's data folder.
  fs::path data_dir;
  if (smoke) {
    data_dir = smoke_folders->data;
    MO_TRY(make_new_private_folder(data_dir));
  } else {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail(std::string("the application data folder is not known"));
    data_dir = fs::path(base) / shell.app_id;
  }

  // The core, on that folder.
  app::CoreConfig config =
      core_settings(shell.environment, data_dir, session::system_device_name());
  config.cookies = make_page_cookies(shell);
  config.notifier = std::make_shared<LibnotifyNotifier>();
  auto core = app::open_core(std::move(config));
  if (!core) return fail(core.error().display());
  shell.core = *core;
  shell.core->set_main_thread(std::this_thread::get_id());
  if (!smoke && shell.mock) shell.mock->keep_service_state(data_dir / "mock-service.json");
  shell.app->manage(shell.core);
  // The folder dialog the sync pages ask for, shown on this thread.
  shell.app->manage<FolderPicker>(std::make_shared<platform::GtkFolderPicker>());

  // The web engine and its schemes.
  fs::path web_data = data_dir / "webview";
  fs::path web_cache = smoke ? data_dir / "webview-cache"
                             : fs::path(g_get_user_cache_dir()) / shell.app_id / "webview";
  auto engine = platform::WebEngine::create(platform::WebEngineOptions{
      web_data, web_cache, platform::kBridgeScript});
  if (!engine) return fail(engine.error());
  shell.engine = std::move(*engine);
  shell.engine->register_scheme(kAppScheme, [ctx = shell.context](platform::SchemeRequest r) {
    platform::serve_app_page(ctx->frontend, ctx->settings.security.csp, std::move(r));
  });
  shell.engine->register_scheme(platform::kIpcScheme,
                                [bridge = shell.bridge](platform::SchemeRequest r) {
                                  bridge->handle(std::move(r));
                                });
  shell.engine->register_scheme(kOfflineScheme, [app = shell.app](platform::SchemeRequest r) {
    auto state = app->try_state<State>();
    auto core = app->try_state<app::Core>();
    OfflineSchemeResponse answer = handle_offline_request(state.get(), core.get(), r.uri());
    std::string type = answer.content_type();
    r.finish(platform::SchemeReply{answer.status, std::move(type),
                                   {answer.headers.begin() + 1, answer.headers.end()},
                                   std::move(answer.body)});
  });
  platform::watch_downloads(*shell.engine, platform::DownloadHooks{
      [state = shell.state](const std::string& url, const std::string& suggested) {
        return on_webview_download_requested(*state, url, suggested);
      },
      [state = shell.state, core = shell.core](const std::string& url, const std::optional<fs::path>& path,
                                               bool ok) {
        on_webview_download_finished(*state, *core->notifier, url, path, ok);
      }});

  // The application menu.
  auto menus = build_app_menu(shell);
  if (!menus) return fail(menus.error());
  shell.state->menus.set(*menus);

  // The tray; the program goes on without one.
  auto tray = shell.options.tray_library.empty() ? build_tray(shell)
                                                 : build_tray(shell, shell.options.tray_library);
  if (tray)
    shell.state->tray.set(*tray);
  else
    logf("no tray icon: {}", tray.error());

  // Deep links: the desktop learns the scheme and the program's icon
  // (only the service's own builds, not in smoke mode); a link the program
  // was started with picks the first page.
  if (registers_url_scheme(shell.environment, smoke)) {
    const std::string& icon_name = shell.context->settings.identifier;
    auto icon = platform::install_theme_icon(shell.context->default_window_icon,
                                             g_get_user_data_dir(), icon_name);
    if (!icon) logf("could not install the program's icon: {}", icon.error());
    if (auto registered = register_url_scheme(g_get_user_data_dir(), this_program(),
                                              icon ? icon_name : std::string());
        !registered)
      logf("could not register the morsella:// scheme: {}", registered.error());
  }
  std::optional<SiteItem> start_link = first_deep_link(shell.environment, shell.options.args);
  shell.app->manage(error_dialog(shell));

  // The main window; its size and place are kept between runs, except in
  // smoke mode.
  std::optional<fs::path> geometry;
  if (!smoke) geometry = data_dir / "window-state.json";
  MO_TRY(build_main_window(shell, geometry));

  // The first site attempt.
  navigate_to_site_item(*shell.app, shell.app->window(kMainWindowLabel), shell.state, start_link);

  // The core's background work and its events; the test-mock program,
  // when not in smoke mode, signs in to its mock account.
  start_core_task(*shell.app, shell.core);
  if (!smoke && shell.mock) shell.mock->start_mock_account(*shell.app, shell.core);

  // Updates; in smoke-test mode the watchdog, which ends the run: the
  // exit goes through the main loop, and if that has not ended within about
  // two seconds the process ends regardless.
  setup_updates(shell);
  if (smoke) {
    shell.mock->start_smoke_watchdog(
        shell.smoke, shell.core->clock,
        [main = shell.main_thread, gtk_app = shell.gtk_app, exit_code = &shell.exit_code](int code) {
          main->post([gtk_app, exit_code, code] {
            *exit_code = code;
            g_application_quit(G_APPLICATION(gtk_app));
          });
          std::this_thread::sleep_for(std::chrono::seconds(2));
          ::_exit(code);
        });
    shell.mock->start_smoke_driver(shell.smoke, *shell.app, shell.core);
  }
  return Unit{};
}

}  // namespace mo::shell
