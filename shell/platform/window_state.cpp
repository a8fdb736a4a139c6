/*
 * Restores a window's size, position and maximised state from a small JSON file and keeps that
 * file current. keep_window_geometry applies what was saved, then ties a Keeper to the window;
 * signal handlers update it and arm a delayed save. A close request saves at once, and a save
 * still pending when the window's data is released is written then. A file that cannot be read or
 * parsed counts as no saved state.
 */
#include "shell/platform/window_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/base/fd.h"
#include "core/base/json.h"

namespace mo::shell::platform {

namespace {

// Saves follow a resize or a move by this much, so a drag writes once.
constexpr guint kSaveDelayMs = 500;

// Owned by the window as object data and freed by drop_keeper_cb; the handlers and the timer only
// borrow it. `pending` is the timer's source id, 0 when none is armed.
struct Keeper {
  std::filesystem::path file;
  guint pending = 0;
  WindowGeometry last;  // the normal (not maximised) size and position
  bool maximized = false;
};

WindowGeometry current_geometry(Keeper& k) {
  WindowGeometry g = k.last;
  g.maximized = k.maximized;
  return g;
}

// Without a positive size there is nothing to save, and the parser would refuse it anyway. A
// failed write is ignored.
void save_now(Keeper& k) {
  if (k.last.width > 0 && k.last.height > 0) (void)save_window_geometry(k.file, current_geometry(k));
}

gboolean save_later_cb(gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id must be forgotten: otherwise
  // schedule_save would never arm another timer.
  k->pending = 0;
  save_now(*k);
  return G_SOURCE_REMOVE;
}

void schedule_save(Keeper& k) {
  // A running timer is not restarted. Events at 0, 200 and 400 ms share the save at 500 ms, which
  // writes the latest values; one at 600 ms arms a new timer.
  if (k.pending == 0) k.pending = g_timeout_add(kSaveDelayMs, save_later_cb, &k);
}

gboolean configure_cb(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  // While maximised, `last` keeps the normal size, the one to return to after unmaximising.
  if (!k->maximized) {
    GtkWindow* w = GTK_WINDOW(widget);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    k->last = WindowGeometry{width, height, x, y, false};
  }
  schedule_save(*k);
  return FALSE;
}

gboolean window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  k->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  schedule_save(*k);
  return FALSE;
}

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  save_now(*static_cast<Keeper*>(data));
  // FALSE lets the close go on.
  return FALSE;
}

void drop_keeper_cb(gpointer data) {
  auto* k = static_cast<Keeper*>(data);
  // The timer holds a raw pointer to the Keeper, so it must be removed before the delete.
  if (k->pending) {
    g_source_remove(k->pending);
    save_now(*k);
  }
  delete k;
}

}  // namespace

std::string serialize_window_geometry(const WindowGeometry& g) {
  json::OrderedJson j;
  j["width"] = g.width;
  j["height"] = g.height;
  // An unknown position is written as null, not left out, because the parser requires all five
  // keys.
  j["x"] = g.x ? json::OrderedJson(*g.x) : json::OrderedJson(nullptr);
  j["y"] = g.y ? json::OrderedJson(*g.y) : json::OrderedJson(nullptr);
  j["maximized"] = g.maximized;
  return json::to_compact(j);
}

Result<WindowGeometry, std::string> parse_window_geometry(std::string_view text) {
  json::Reader r(text);
  WindowGeometry g;
  bool seen[5] = {};
  auto err = [](const json::JsonError& e) { return e.display(); };
  if (auto b = r.begin_object("the window's geometry"); !b) return fail(err(b.error()));
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(err(key.error()));
    if (!*key) break;
    static constexpr std::string_view kKeys[] = {"width", "height", "x", "y", "maximized"};
    // The index selects both the `seen` slot and the branch below: "x" gives 2, an optional
    // integer, and an unknown key gives 5. Reordering kKeys means changing the branches too.
    auto at = std::find(std::begin(kKeys), std::end(kKeys), **key) - std::begin(kKeys);
    if (at == 5) return fail(fmt::format("unknown field `{}`", **key));
    if (seen[at]) return fail(err(r.duplicate_field(**key)));
    seen[at] = true;
    if (at < 2) {
      auto v = r.read_i64();
      if (!v) return fail(err(v.error()));
      // Checked as 64-bit, before the cast to int could cut the value.
      if (*v < 1 || *v > 100'000) return fail(fmt::format("`{}` is out of range", **key));
      (at == 0 ? g.width : g.height) = static_cast<int>(*v);
    } else if (at < 4) {
      auto v = r.read_opt_i64();
      if (!v) return fail(err(v.error()));
      // Negative positions are valid, as for a window partly past the left edge of the screen.
      if (*v && (**v < -100'000 || **v > 100'000))
        return fail(fmt::format("`{}` is out of range", **key));
      (at == 2 ? g.x : g.y) = *v ? std::optional<int>(static_cast<int>(**v)) : std::nullopt;
    } else {
      auto v = r.read_bool();
      if (!v) return fail(err(v.error()));
      g.maximized = *v;
    }
  }
  if (auto f = r.finish(); !f) return fail(err(f.error()));
  for (bool s : seen)
    if (!s) return fail(std::string("a field of the window's geometry is missing"));
  return g;
}

std::optional<WindowGeometry> load_window_geometry(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto g = parse_window_geometry(text.str());
  if (!g) return std::nullopt;
  return *g;
}

Result<Unit, std::string> save_window_geometry(const std::filesystem::path& file,
                                               const WindowGeometry& g) {
  return replace_file(file, serialize_window_geometry(g), 0600);
}

void keep_window_geometry(GtkWindow* window, std::filesystem::path file, int min_width,
                          int min_height) {
  auto* k = new Keeper{std::move(file), 0, {}, false};
  if (auto saved = load_window_geometry(k->file)) {
    // The minimum may have grown since the save: a saved width of 300 with a minimum of 400 opens
    // at 400.
    int w = std::max(saved->width, min_width), h = std::max(saved->height, min_height);
    gtk_window_set_default_size(window, w, h);
    if (saved->x && saved->y) gtk_window_move(window, *saved->x, *saved->y);
    if (saved->maximized) gtk_window_maximize(window);
    k->last = WindowGeometry{w, h, saved->x, saved->y, false};
    // Set before the handlers are connected, so an early configure event of a window restored as
    // maximised does not overwrite the normal size.
    k->maximized = saved->maximized;
  }
  // Call this once per window: setting the same key again would free the first Keeper while its
  // handlers still point to it.
  g_object_set_data_full(G_OBJECT(window), "mo-window-geometry", k, drop_keeper_cb);
  g_signal_connect(window, "configure-event", G_CALLBACK(configure_cb), k);
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_cb), k);
  g_signal_connect(window, "delete-event", G_CALLBACK(delete_cb), k);
}

}  // namespace mo::shell::platform
