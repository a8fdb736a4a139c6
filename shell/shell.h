// The desktop program as one object for the whole run: the application and
// its handle, the page bridge and the command dispatcher, the web engine,
// the main window, and the shell's State and the Core once the set-up has
// made them. run_app builds it, runs the event loop and takes it down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "core/app/environment.h"
#include "shell/app/app_handle.h"
#include "shell/app/state.h"
#include "shell/commands/dispatch.h"
#include "shell/context/app_context.h"
#include "shell/smoke/mock_services.h"

typedef struct _GtkApplication GtkApplication;

namespace mo::shell {

namespace platform {
class GlibMainThread;
class PageBridge;
class WebEngine;
class WebViewWindow;
}  // namespace platform

class Shell;

struct ShellOptions {
  // The command line after the program's name.
  std::vector<std::string> args;
  // Tests: this environment instead of the built-in one (no mock site is
  // started for it).
  std::optional<app::Environment> environment;
  // Tests: run on the main loop just before the set-up, to put fakes of the
  // application handle's seams (SiteProbe, …) in place.
  std::function<void(Shell&)> before_setup;
  // Tests: opens addresses and files in place of the system's opener.
  std::shared_ptr<Opener> opener;
  // Tests: the tray library's file name (empty: the installed one).
  std::string tray_library;
  // Tests: run on the main loop once the set-up is done.
  std::function<void(Shell&)> on_ready;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  ShellOptions options;
  app::Environment environment;
  std::unique_ptr<MockServices> mock;
  std::shared_ptr<SmokeHooks> smoke;  // only in smoke-test mode

  std::shared_ptr<platform::GlibMainThread> main_thread;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ShellContext> context;
  // The application id: the context's identifier, or the test-mock
  // program's own (program_identity.h). Names the data and cache folders.
  std::string app_id;
  std::shared_ptr<CommandAuthority> authority;  // the context's
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<platform::PageBridge> bridge;
  std::unique_ptr<platform::WebEngine> engine;
  GtkApplication* gtk_app = nullptr;

  // Made by setup_app.
  std::shared_ptr<State> state;
  std::shared_ptr<app::Core> core;
  std::shared_ptr<platform::WebViewWindow> main_window;

  bool set_up = false;
  int exit_code = 0;
};

// The program: reads the command line, starts the mock service under the
// test-mock environment, builds the application context and runs the event
// loop until the program ends. Returns the exit status.
int run_app(ShellOptions options);

// The application's set-up step, run once on the main thread before the
// first window exists. An error stops the program.
Result<Unit, std::string> setup_app(Shell& shell);

// The updater's set-up (part of setup_app): settings, state, start-up line
// and, for an AppImage with updates on, the daily check.
void setup_updates(Shell& shell);

}  // namespace mo::shell
