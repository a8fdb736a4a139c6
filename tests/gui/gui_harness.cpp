/*
 * Runs GoogleTest inside the program's own GTK main loop: run_gui_tests hands run_app an on_ready
 * callback, which stores the shell in g_shell and runs the tests there. The tests therefore occupy
 * the thread that must also serve the window, so a test that waits has to turn the loop itself
 * through pump_until. Script calls, page loads and second launches start asynchronous work, then
 * pump until it has ended or a limit passes. Keys and clicks skip the display server: they are
 * built as GDK events and given straight to GTK. The process helpers read /proc instead and need
 * no shell.
 */
#include "gui/gui_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <map>
#include <unistd.h>
#include <condition_variable>
#include <optional>
#include <mutex>

#include "shell/app/site_loading.h"
#include "shell/platform/web_view_window.h"

namespace mo::testing::gui {

namespace {

// Borrowed from run_app and null until on_ready runs. The helpers dereference it unchecked, so
// they may be used from `prepare` onwards but not in `before_setup`.
shell::Shell* g_shell = nullptr;

gboolean tick_cb(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

shell::Shell& shell() { return *g_shell; }

WebKitWebView* main_view() { return g_shell->main_window->web_view(); }

// `done` is asked once before any turn of the loop, so a condition that already holds succeeds
// even with a zero limit. It is asked again after each turn and before the clock, so success in
// the last turn still counts. The limit is looked at between turns: a slow callback can overrun
// it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // A short tick so a blocking iteration wakes to look at the clock.
  guint tick = g_timeout_add(20, tick_cb, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < until) {
    // TRUE sleeps until some source is ready, which the tick bounds to about 20 ms.
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  // The tick's callback asks to continue, so without this each call would leave another timer
  // running.
  g_source_remove(tick);
  return ok;
}

void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// The callback fills `out` while pump_until turns the loop, within its default limit of 90
// seconds. The value comes back as JSON, so a script returning the string ok gives it with its
// quotes, and callers parse it or search in it.
std::string run_js(const std::string& body, std::string* error) {
  struct Out {
    bool done = false;
    std::string json;
    std::string error;
  } out;
  // The text is a function body: it needs `return` to give a value and may use `await`. The null
  // world name selects the page's own script world, so the page's globals are within reach.
  webkit_web_view_call_async_javascript_function(
      main_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                          res, &err);
        if (v) {
          char* text = jsc_value_to_json(v, 0);
          o->json = text ? text : "null";
          g_free(text);
          g_object_unref(v);
        } else {
          o->error = err ? err->message : "no value";
          g_clear_error(&err);
        }
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) out.error = "the script did not finish";
  if (error) *error = out.error;
  return out.json;
}

bool load_and_wait(const std::string& url) {
  webkit_web_view_load_uri(main_view(), url.c_str());
  // The load starts on the next turn; wait for it to start, then to end.
  pump_until([] { return webkit_web_view_is_loading(main_view()); }, std::chrono::seconds(5));
  return pump_until([&] {
    const char* now = webkit_web_view_get_uri(main_view());
    return !webkit_web_view_is_loading(main_view()) && now && url == now;
  });
}

bool screenshot(const std::filesystem::path& file) {
  return screenshot_of(GTK_WIDGET(g_shell->main_window->gtk_window()), file);
}

bool screenshot_of(GtkWidget* window, const std::filesystem::path& file) {
  // Let the compositor-free X server catch up with the last paint.
  pump_for(std::chrono::milliseconds(300));
  // A widget has no GdkWindow until it is realized, so a window not yet shown gives false.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return false;
  int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
  if (!pixels) return false;
  std::filesystem::create_directories(file.parent_path());
  bool ok = gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return ok;
}

// Works backwards from `keyval` to a hardware key, then asks the keymap which modifiers make that
// key give it, so that handlers see a key code and state that agree.
bool press_key(GtkWidget* window, unsigned keyval, unsigned mods) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n) || n == 0) return false;
  // The first key listed is the one used, copied because the array is freed next.
  const GdkKeymapKey key = keys[0];
  g_free(keys);
  // The modifiers that make this key give `keyval`: none, Num Lock (the
  // keypad's digits) or Shift.
  std::optional<unsigned> state;
  // Tried from least to most intrusive. On a US layout with no `mods`, the key for capital A gives
  // a plain a with nothing and with Num Lock, then A with Shift, so Shift is added to the state.
  for (unsigned extra : {0u, unsigned(GDK_MOD2_MASK), unsigned(GDK_SHIFT_MASK)}) {
    guint got = 0;
    if (gdk_keymap_translate_keyboard_state(keymap, key.keycode, GdkModifierType(mods | extra), key.group,
                                            &got, nullptr, nullptr, nullptr) &&
        got == keyval) {
      state = mods | extra;
      break;
    }
  }
  if (!state) return false;
  GdkWindow* target = gtk_widget_get_window(gtk_widget_get_toplevel(window));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference on the window and frees the string, so the event needs a
    // reference and a heap copy of its own.
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = *state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = guint16(key.keycode);
    event->key.group = guint8(key.group);
    event->key.length = 0;
    event->key.string = g_strdup("");
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return true;
}

bool click_at(GtkWidget* widget, double x, double y) {
  // A widget with a window of its own (the web view) takes clicks there; a
  // windowless one does so through an input-only window of its own, a
  // child of its parent's window.
  GdkWindow* input = nullptr;
  if (gtk_widget_get_has_window(widget)) {
    input = gtk_widget_get_window(widget);
  } else {
    GList* children = gdk_window_get_children(gtk_widget_get_window(widget));
    for (GList* c = children; c && !input; c = c->next) {
      gpointer owner = nullptr;
      gdk_window_get_user_data(GDK_WINDOW(c->data), &owner);
      // GTK stores the owning widget as a GdkWindow's user data, which tells this widget's input
      // window from those of its siblings.
      if (owner == widget) input = GDK_WINDOW(c->data);
    }
    g_list_free(children);
  }
  if (!input) return false;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  auto send = [&](GdkEventType type, unsigned state) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(input));
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = x;
      event->motion.y = y;
      event->motion.state = state;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(input));
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.state = state;
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  // The input window covers the widget's allocation, so the coordinates agree.
  send(GDK_MOTION_NOTIFY, 0);
  // The motion comes first because a label picks the link under the pointer from it. An event's
  // state describes the buttons just before it: none for the press, button 1 for the release.
  send(GDK_BUTTON_PRESS, 0);
  send(GDK_BUTTON_RELEASE, GDK_BUTTON1_MASK);
  return true;
}

std::filesystem::path results_dir() { return std::filesystem::path(MO_GUI_RESULTS_DIR); }

// Both strings go in unescaped, so a double quote in `body_style` would end the attribute.
std::string site_page(const std::string& body, const std::string& body_style) {
  const std::string open = body_style.empty() ? "<body>" : "<body style=\"" + body_style + "\">";
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>site</title></head>" + open +
         body + "</body></html>";
}

GtkWidget* stopped_page() {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(g_shell->main_window->gtk_window()));
  if (!child || !GTK_IS_STACK(child)) return nullptr;
  GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(child));
  return shown && shown != GTK_WIDGET(main_view()) ? shown : nullptr;
}

// Looks at the page's direct children only; with several buttons the last one wins.
GtkWidget* reload_button() {
  GtkWidget* page = stopped_page();
  if (!page) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(page));
  for (GList* c = children; c; c = c->next)
    if (GTK_IS_BUTTON(c->data)) found = GTK_WIDGET(c->data);
  g_list_free(children);
  return found;
}

void keep_the_site_attempt_waiting(shell::Shell& s) {
  s.app->manage(std::make_shared<shell::SiteProbe>(
      shell::SiteProbe{[](std::string_view, Millis, std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate never holds, so a spurious wake-up waits again and only a stop request
        // ends the wait. The calling thread is blocked until then.
        cv.wait(lock, stop, [] { return false; });
        return false;
      }}));
}

int run_gui_tests(int argc, char** argv, std::optional<app::Environment> environment,
                  std::function<void(shell::Shell&)> prepare,
                  std::function<void(shell::Shell&)> before_setup,
                  std::shared_ptr<shell::Opener> opener, bool wait_for_first_page) {
  ::testing::InitGoogleTest(&argc, argv);
  // Starts as a failure, so a run whose on_ready is never called does not pass even when run_app
  // returns 0.
  int result = 1;
  shell::ShellOptions options;
  options.opener = std::move(opener);
  options.environment = std::move(environment);
  options.before_setup = std::move(before_setup);
  options.on_ready = [&](shell::Shell& s) {
    g_shell = &s;
    if (prepare) prepare(s);
    // The launch page first, as users see it.
    if (wait_for_first_page)
      pump_until([] {
        const char* uri = webkit_web_view_get_uri(main_view());
        return uri && !webkit_web_view_is_loading(main_view());
      });
    result = RUN_ALL_TESTS();
    // Lets run_app return once the tests are over; its own non-zero code then takes precedence
    // over the tests' result.
    g_application_quit(G_APPLICATION(s.gtk_app));
  };
  int rc = shell::run_app(std::move(options));
  return rc != 0 ? rc : result;
}

// Collects every process first and walks the parents afterwards, since /proc may list a child
// before its parent.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = entry.path().filename();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // A process name may itself hold parentheses, so the name ends at the last one. A process that
    // ended meanwhile reads as empty and is skipped.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
      continue;
    const pid_t pid = std::stoi(dir);
    name[pid] = stat.substr(open + 1, close - open - 1);
    // In "42 (x) S 7" the closing parenthesis is at index 5 and the parent's id at 9; atoi stops
    // at the next space.
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // ") S ppid"
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;  // the kernel keeps 15 characters
    // Climbs until it meets this program, process 1 or a parent not in the list, which counts as
    // 0. With 100 under 90 under this program, 100 is found in two steps.
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == getpid()) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

long process_age_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skipping the parenthesis and a space starts at field 3, the state, so the loop ends on field
  // 22, the start time in clock ticks since boot. With 100 ticks a second, an uptime of 500 s and
  // a start at 49800 give 2000 ms.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return std::lround((uptime - std::stod(field) / sysconf(_SC_CLK_TCK)) * 1000);
}

int run_second_instance(const char* program, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  // The child must be left unreaped for the watch below to collect its status. No search path flag
  // is given, so `program` has to be a path.
  EXPECT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                            nullptr, &pid, &error));
  g_clear_error(&error);
  if (pid == 0) return -1;
  struct Ended {
    int status = -1;
    bool done = false;
  };
  // Left to the watch when the launch outlives the wait: it writes here later.
  auto* ended = new Ended;
  g_child_watch_add(
      pid,
      [](GPid, gint status, gpointer data) {
        auto* e = static_cast<Ended*>(data);
        e->status = status;
        e->done = true;
      },
      ended);
  if (!pump_until([&] { return ended->done; }, std::chrono::seconds(60))) {
    ADD_FAILURE() << program << " did not end within a minute";
    return -1;
  }
  // This is the raw wait status, not the exit code: an exit with 3 gives 768, so callers decode it
  // with WIFEXITED and WEXITSTATUS.
  const int status = ended->status;
  delete ended;
  return status;
}

}  // namespace mo::testing::gui
