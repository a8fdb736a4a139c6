// Program start-up: the command line, the mock service of the test-mock
// build, the application context on a thread with a large stack, the
// application with its schemes and page bridge, and the event loop.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/base/log.h"
#include "shell/app/navigation.h"
#include "shell/app/program_identity.h"
#include "shell/app/stack_thread.h"
#include "shell/commands/bodies.h"
#include "shell/context/frontend_files.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/page_bridge.h"
#include "shell/platform/web_engine.h"
#include "shell/platform/web_view_window.h"
#include "shell/shell.h"

namespace mo::shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr size_t kBlockingThreads = 4;

[[noreturn]] void stop_program(std::string_view why) {
  log_line(why);
  std::fflush(stderr);
  std::exit(1);
}

bool smoke_switch(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--smoke"; });
}

// Built on a thread of its own with an 8 MiB stack, as the generated
// context is large; the main thread waits for it.
std::shared_ptr<ShellContext> build_context() {
  std::shared_ptr<ShellContext> context;
  bool failed = false;
  bool started = run_on_thread_with_stack(kContextStack, [&] {
    try {
      context = std::make_shared<ShellContext>(build_app_context(compiled_frontend()));
    } catch (const std::exception&) {
      failed = true;
    }
  });
  if (!started) stop_program("unable to create thread with 8MiB stack");
  if (failed || !context) {
    log_line("the generated context failed during creation");
    std::fflush(stderr);
    std::exit(101);
  }
  return context;
}

void activate_cb(GtkApplication* gtk_app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->set_up) {
    // Another launch asked for the program: bring the window forward.
    if (auto w = shell->app->window(kMainWindowLabel)) w->focus();
    return;
  }
  shell->set_up = true;
  if (shell->options.before_setup) shell->options.before_setup(*shell);
  if (auto done = setup_app(*shell); !done) {
    logf("error while building Morsella Desktop: {}", done.error());
    shell->exit_code = 1;
    g_application_quit(G_APPLICATION(gtk_app));
    return;
  }
  if (shell->options.on_ready) shell->options.on_ready(*shell);
}

// Every launch's command line reaches the first instance: its own starts
// the program, a later one's hands over its links and brings the window
// forward (the later launch then ends).
int command_line_cb(GApplication* gapp, GApplicationCommandLine* command_line, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->set_up) {
    g_application_activate(gapp);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  on_second_instance(*shell->app, args);
  return 0;
}

}  // namespace

Shell::Shell(ShellOptions opts) : options(std::move(opts)) {}

Shell::~Shell() {
  // Nothing may reach the windows any more, then the tasks stop: the shell's
  // own, the commands', the core's.
  if (main_thread) main_thread->close();
  if (app) app->stop_tasks();
  if (dispatcher) dispatcher->shutdown();
  if (core) core->shutdown();
  if (blocking) blocking->shutdown();
  main_window.reset();
  if (gtk_app) g_object_unref(gtk_app);
}

int run_app(ShellOptions options) {
  Shell shell(std::move(options));

  // 1–4: the smoke switch, the mock service, the environment, the smoke state.
  bool smoke_asked = smoke_switch(shell.options.args);
  if (shell.options.environment) {
    shell.environment = *shell.options.environment;
  } else {
    shell.environment = app::built_in_environment();
    if (shell.environment.mode == app::EnvironmentKind::TestMock) {
      shell.mock = start_mock_services(smoke_asked);
      if (!shell.mock) stop_program("the mock site starts");
      shell.environment = app::built_in_environment(shell.mock->site_base_url());
    }
  }
  if (smoke_asked && shell.environment.mode == app::EnvironmentKind::TestMock && shell.mock)
    shell.smoke = shell.mock->make_smoke_hooks();

  // 5: the application with its handle, bridge and dispatcher.
  shell.main_thread = std::make_shared<platform::GlibMainThread>();
  std::shared_ptr<Opener> opener = shell.options.opener;
  if (!opener) opener = std::make_shared<GioOpener>();
  shell.app = std::make_shared<AppHandle>(shell.main_thread, std::move(opener));
  shell.blocking = std::make_shared<BlockingPool>(kBlockingThreads);
  shell.dispatcher = std::make_shared<CommandDispatcher>(
      CommandHandles{shell.app, nullptr, shell.blocking});
  register_command_bodies(*shell.dispatcher);

  // 6: the application context, and the id this program goes by.
  shell.context = build_context();
  shell.app_id = program_identifier(shell.context->settings.identifier, shell.environment);
  shell.authority = std::shared_ptr<CommandAuthority>(shell.context, &shell.context->authority);
  shell.bridge = std::make_shared<platform::PageBridge>(shell.authority, shell.dispatcher,
                                                        shell.main_thread);

  // 7–8: the application, whose activation runs the set-up, and its loop.
  // One instance per session bus, except in smoke mode.
  int flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (shell.smoke) flags |= G_APPLICATION_NON_UNIQUE;
  shell.gtk_app = gtk_application_new(shell.app_id.c_str(), GApplicationFlags(flags));
  g_signal_connect(shell.gtk_app, "activate", G_CALLBACK(activate_cb), &shell);
  g_signal_connect(shell.gtk_app, "command-line", G_CALLBACK(command_line_cb), &shell);
  std::string program = "mo-desktop";
  std::vector<char*> argv{program.data()};
  for (std::string& a : shell.options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(shell.gtk_app), static_cast<int>(argv.size() - 1),
                                 argv.data());
  return shell.exit_code != 0 ? shell.exit_code : status;
}

}  // namespace mo::shell
