// Driving the real program's window from inside the test program: the shell
// is built by run_app exactly as the program builds it, and the tests run on
// its main loop once the set-up is done. Helpers pump the loop while they
// wait, run script in the main window's page and take screenshots.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace mo::testing::gui {

// The running shell (set before the first test runs).
shell::Shell& shell();
WebKitWebView* main_view();

// Runs the main loop until `done` holds or `limit` passes; returns done().
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(90));
// Runs the main loop for `d`, whatever happens.
void pump_for(std::chrono::milliseconds d);

// Runs `body` as an async function in the main view's top frame and gives
// its settled value as JSON text ("" on an error, with the message in
// `*error` when given).
std::string run_js(const std::string& body, std::string* error = nullptr);

// Sends the main window to `url` and waits until that load has finished.
bool load_and_wait(const std::string& url);

// Writes the main window as the screen shows it to `file` (PNG).
bool screenshot(const std::filesystem::path& file);
// The same for another of the program's windows (a dialog).
bool screenshot_of(GtkWidget* window, const std::filesystem::path& file);

// Presses and releases a key with `mods` held, as the X server would
// deliver it to `window`'s toplevel: the key that gives `keyval` on this
// keyboard, with Num Lock or Shift added where the keyboard needs one for
// it. False when no key gives `keyval`.
bool press_key(GtkWidget* window, unsigned keyval, unsigned mods);
// Moves the pointer to (x, y) of `widget` (its allocation's coordinates) and
// clicks the first button there. `widget` must have a window or an input
// window of its own (the web view, a label with links). False when it has
// neither.
bool click_at(GtkWidget* widget, double x, double y);

// Where screenshots go: build/test-results/gui.
std::filesystem::path results_dir();

// A page of the fake site titled "site" with `body` in it; `body_style` set,
// the body's style attribute (a large font makes screenshots readable).
std::string site_page(const std::string& body, const std::string& body_style = {});

// Runs every test on the shell's main loop (the test program's main).
// `environment` none: the test-mock program exactly as it runs, with its own
// mock service. `before_setup` puts fakes in place before the shell's set-up
// runs; `prepare` runs after it, before the first test. `opener`: the system
// browser and file opener (a recording one in tests).
// `wait_for_first_page` false: the tests start at once, while the launch
// page may still be loading.
int run_gui_tests(int argc, char** argv, std::optional<app::Environment> environment,
                  std::function<void(shell::Shell&)> prepare = {},
                  std::function<void(shell::Shell&)> before_setup = {},
                  std::shared_ptr<shell::Opener> opener = nullptr,
                  bool wait_for_first_page = true);
// The engine's web processes: children of this program at any depth (the
// sandbox may stand between).
std::vector<pid_t> web_processes();
// How long ago a process started, in ms (from /proc; -1 when it is gone).
long process_age_ms(pid_t pid);
// Runs `program` with `args` as a second launch beside this one, pumping the
// main loop (which serves the hand-over) until it ends; its wait status, or
// -1 when it did not end within a minute.
int run_second_instance(const char* program, std::vector<std::string> args);
// What the main window shows in place of its web view, when it does (the
// page that says the page stopped), and that page's button (null when not
// shown).
GtkWidget* stopped_page();
GtkWidget* reload_button();
// A site probe that never answers (until the program ends): the window stays
// on the launch page.
void keep_the_site_attempt_waiting(shell::Shell& s);

}  // namespace mo::testing::gui
