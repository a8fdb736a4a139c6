/*
 * Builds the menu bar and the tray and routes their clicks. build_app_menu turns each kItems row
 * into an application action and arranges the actions into submenus; build_tray loads an indicator
 * library at run time and hangs a GTK menu on it. The kItems entries and the tray's items reach
 * forward_menu_event with an id, while Quit and About in the menu bar have handlers of their own.
 * On success both builders return an object through which the menu or tray can be changed later,
 * and those changes are carried to the main thread when needed.
 */
#include "shell/menus.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/base/log.h"
#include "shell/app/menu_events.h"
#include "shell/app/private_folder.h"
#include "shell/app/state.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/web_view_window.h"
#include "shell/platform/window_icon.h"
#include "shell/update/menu_check.h"

namespace mo::shell {

namespace {

namespace fs = std::filesystem;

struct ItemSpec {
  const char* id;
  const char* label;
  // The first is the one the menu shows; the rest are other keys for the
  // same thing. Null-terminated.
  std::array<const char*, 4> accels;
};

// Zoom answers the keys people press for it as well as the menu's own:
// Ctrl with "+" (Shift and "=" on many keyboards) and the keypad's +, - and 0.
constexpr std::array<ItemSpec, 12> kItems = {{
    {"save_paper", "Save paper for offline reading", {"<Control>d"}},
    {"save_project", "Save project for offline reading", {}},
    {"sync_now", "Sync now", {}},
    {"cancel_google", "Cancel Google sign-in", {}},
    {"library", "Offline library", {"<Control>l"}},
    {"sync_folders", "Sync folders", {}},
    {"reload", "Reload", {"<Control>r"}},
    {"zoom_in", "Zoom In", {"<Control>equal", "<Control>plus", "<Control>KP_Add"}},
    {"zoom_out", "Zoom Out", {"<Control>minus", "<Control>KP_Subtract"}},
    {"zoom_reset", "Actual Size", {"<Control>0", "<Control>KP_0"}},
    {"release_notes", "Release Notes", {}},
    {"check_updates", "Check for Updates", {}},
}};

// The items that start disabled, in MenuItem order.
constexpr std::array<const char*, 4> kChanging = {"save_paper", "save_project", "sync_now",
                                                  "cancel_google"};

// Allocated once per connected item and owned by the signal connection: the callbacks only borrow
// it, and drop_callback frees it when the connection goes away. The shared_ptr keeps the AppHandle
// alive as long as the item can be activated.
struct MenuCallback {
  std::shared_ptr<AppHandle> app;
  std::string id;
};

// Every item of both menus lands here with its id; "Check for Updates" has
// a listener of its own.
void forward_menu_event(AppHandle& app, const std::string& id) {
  on_menu_event(app, id);
  update::on_check_updates_menu(app, id);
}

void menu_action_cb(GSimpleAction*, GVariant*, gpointer data) {
  auto* cb = static_cast<MenuCallback*>(data);
  forward_menu_event(*cb->app, cb->id);
}

void drop_callback(gpointer data, GClosure*) { delete static_cast<MenuCallback*>(data); }

void about_cb(GSimpleAction*, GVariant*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Without a main window the parent is null, and the dialog opens on its own.
  GtkWindow* parent = shell->main_window ? shell->main_window->gtk_window() : nullptr;
  // The logo is the window icon (GTK's default for an about dialog without
  // one); none at all shows the missing-image picture instead.
  GdkPixbuf* logo = platform::window_icon_pixbuf(shell->context->default_window_icon);
  gtk_show_about_dialog(parent, "program-name", std::string(kAboutName).c_str(), "version",
                        std::string(kAboutVersion).c_str(), "website",
                        std::string(kAboutWebsite).c_str(), "website-label",
                        std::string(kAboutWebsiteLabel).c_str(), "logo", logo, nullptr);
  if (logo) g_object_unref(logo);
}

void quit_cb(GSimpleAction*, GVariant*, gpointer data) {
  g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->gtk_app));
}

// Enables and disables items through their actions. GTK's objects belong to the main thread, so a
// call from another thread posts the change instead of making it.
class ActionMenus final : public ShellMenus {
 public:
  ActionMenus(std::shared_ptr<MainThread> main, GActionMap* map) : main_(std::move(main)), map_(map) {}
  void set_enabled(MenuItem item, bool enabled) override {
    // MenuItem's numeric value is the index into kChanging, so value 2 is "sync_now"; the two must
    // keep the same order and length.
    const char* name = kChanging[static_cast<size_t>(item)];
    // Everything is captured by value, so a posted change does not need this object to be alive;
    // name points to a string literal.
    auto apply = [map = map_, name, enabled] {
      if (GAction* a = g_action_map_lookup_action(map, name))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(a), enabled);
    };
    if (main_->on_main_thread())
      apply();
    else
      main_->post(apply);
  }

 private:
  std::shared_ptr<MainThread> main_;
  GActionMap* map_;  // the application's, alive for the run
};

// GTK publishes the application's actions under the prefix "app", so "reload" is reached as
// "app.reload".
void append(GMenu* section, const char* id, const char* label) {
  std::string action = std::string("app.") + id;
  g_menu_append(section, label, action.c_str());
}

}  // namespace

Result<std::shared_ptr<ShellMenus>, std::string> build_app_menu(Shell& shell) {
  GActionMap* map = G_ACTION_MAP(shell.gtk_app);
  for (const ItemSpec& item : kItems) {
    GSimpleAction* action = g_simple_action_new(item.id, nullptr);
    g_signal_connect_data(action, "activate", G_CALLBACK(menu_action_cb),
                          new MenuCallback{shell.app, item.id}, drop_callback, GConnectFlags(0));
    for (const char* changing : kChanging)
      if (std::string_view(changing) == item.id) g_simple_action_set_enabled(action, FALSE);
    g_action_map_add_action(map, G_ACTION(action));
    // The map took its own reference, so the one from g_simple_action_new is given up; the same
    // pattern holds for quit, about and the menu models below.
    g_object_unref(action);
    if (item.accels[0]) {
      std::string name = std::string("app.") + item.id;
      // GTK reads accelerators up to a null. The array has five zeroed slots for the row's four,
      // so even a full row is terminated; zoom_in fills three and leaves two null.
      std::array<const char*, std::tuple_size_v<decltype(ItemSpec::accels)> + 1> accels{};
      std::copy(item.accels.begin(), item.accels.end(), accels.begin());
      gtk_application_set_accels_for_action(shell.gtk_app, name.c_str(), accels.data());
    }
  }
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  // quit_cb and about_cb receive the Shell by address, so it must outlive these actions.
  g_signal_connect(quit, "activate", G_CALLBACK(quit_cb), &shell);
  g_action_map_add_action(map, G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(shell.gtk_app, "app.quit", quit_accels);
  GSimpleAction* about = g_simple_action_new("about", nullptr);
  g_signal_connect(about, "activate", G_CALLBACK(about_cb), &shell);
  g_action_map_add_action(map, G_ACTION(about));
  g_object_unref(about);

  GMenu* bar = g_menu_new();
  // Each inner list becomes one section, and GTK sets sections apart with a line: File gets three,
  // with Quit alone in the last.
  auto submenu = [&](const char* title, std::initializer_list<std::initializer_list<const char*>> sections) {
    GMenu* menu = g_menu_new();
    for (auto ids : sections) {
      GMenu* section = g_menu_new();
      for (const char* id : ids) {
        if (std::string_view(id) == "quit") {
          g_menu_append(section, "_Quit", "app.quit");
        } else if (std::string_view(id) == "about") {
          g_menu_append(section, "About Morsella", "app.about");
        } else {
          // An id that matches no row adds nothing and gives no error, so ids must be spelled as
          // in kItems.
          for (const ItemSpec& item : kItems)
            if (std::string_view(item.id) == id) append(section, item.id, item.label);
        }
      }
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
    }
    g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
    g_object_unref(menu);
  };
  submenu("File", {{"save_paper", "save_project"}, {"sync_now", "cancel_google"}, {"quit"}});
  submenu("Library", {{"library", "sync_folders"}});
  submenu("View", {{"reload"}, {"zoom_in", "zoom_out", "zoom_reset"}});
  submenu("Help", {{"release_notes", "check_updates", "about"}});
  gtk_application_set_menubar(shell.gtk_app, G_MENU_MODEL(bar));
  g_object_unref(bar);

  // The status is stored before the quit request, so it is in shell.exit_code by the time the main
  // loop ends. The closure holds shell by reference and so depends on its lifetime.
  shell.app->manage(std::make_shared<AppExit>(AppExit{[gtk_app = shell.gtk_app, &shell](int status) {
    shell.exit_code = status;
    g_application_quit(G_APPLICATION(gtk_app));
  }}));
  return std::shared_ptr<ShellMenus>(std::make_shared<ActionMenus>(shell.main_thread, map));
}

namespace {

// The few entry points of the indicator library we call, declared here.
struct Indicator {
  using New = void* (*)(const char* id, const char* icon_name, int category);
  using SetStatus = void (*)(void* indicator, int status);
  using SetMenu = void (*)(void* indicator, GtkMenu* menu);
  using SetTitle = void (*)(void* indicator, const char* title);
  using SetIcon = void (*)(void* indicator, const char* icon_name, const char* description);
  using GetTitle = const char* (*)(void* indicator);
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
  SetIcon set_icon = nullptr;
  // May stay null: build_tray insists on the other five, and texts() checks this one before
  // calling it.
  GetTitle get_title = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Keeps the tray's status entry and the indicator's title in step. It holds bare pointers to the
// indicator and the menu item, which must last as long as updates can arrive.
class IndicatorTray final : public ShellTray {
 public:
  IndicatorTray(std::shared_ptr<MainThread> main, Indicator api, void* indicator,
                GtkWidget* status_item)
      : main_(std::move(main)), api_(api), indicator_(indicator), status_item_(status_item) {}
  void set_status(std::string_view text) override {
    // text is copied into a string because the view may be gone when a posted update runs.
    auto apply = [api = api_, indicator = indicator_, item = status_item_,
                  text = std::string(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
      api.set_title(indicator, ("Morsella: " + text).c_str());
    };
    if (main_->on_main_thread())
      apply();
    else
      main_->post(apply);
  }

  // Main thread.
  std::pair<std::string, std::string> texts() const {
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(status_item_));
    const char* title = api_.get_title ? api_.get_title(indicator_) : nullptr;
    return {label ? label : "", title ? title : ""};
  }

 private:
  std::shared_ptr<MainThread> main_;
  Indicator api_;
  void* indicator_;
  GtkWidget* status_item_;
};

// The window icon as a PNG file, which is all the indicator takes.
Result<fs::path, std::string> write_tray_icon(Shell& shell) {
  // The process id keeps running instances apart: process 4321 writes to mo-desktop-tray-4321.
  fs::path folder = fs::path(g_get_user_runtime_dir()) / fmt::format("mo-desktop-tray-{}", getpid());
  std::error_code ec;
  // Clears what an earlier process with the same id may have left behind; the error code is passed
  // so that a failure is not thrown, and it is not looked at.
  fs::remove_all(folder, ec);
  MO_TRY(make_new_private_folder(folder));
  fs::path file = folder / "morsella.png";
  MO_TRY(platform::save_window_icon_png(shell.context->default_window_icon, file));
  return file;
}

}  // namespace

Result<std::shared_ptr<ShellTray>, std::string> build_tray(Shell& shell, std::string_view library) {
  // The library stays loaded after a successful build, since IndicatorTray goes on calling through
  // pointers into it.
  void* handle = dlopen(std::string(library).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(std::string(why ? why : "the tray library could not be loaded"));
  }
  Indicator api;
  api.make = reinterpret_cast<Indicator::New>(dlsym(handle, "app_indicator_new"));
  api.set_status = reinterpret_cast<Indicator::SetStatus>(dlsym(handle, "app_indicator_set_status"));
  api.set_menu = reinterpret_cast<Indicator::SetMenu>(dlsym(handle, "app_indicator_set_menu"));
  api.set_title = reinterpret_cast<Indicator::SetTitle>(dlsym(handle, "app_indicator_set_title"));
  api.set_icon = reinterpret_cast<Indicator::SetIcon>(dlsym(handle, "app_indicator_set_icon_full"));
  api.get_title = reinterpret_cast<Indicator::GetTitle>(dlsym(handle, "app_indicator_get_title"));
  if (!api.make || !api.set_status || !api.set_menu || !api.set_title || !api.set_icon)
    return fail(std::string("the tray library lacks the functions it needs"));

  GtkWidget* menu = gtk_menu_new();
  auto add = [&](const char* id, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            auto* cb = static_cast<MenuCallback*>(data);
                            forward_menu_event(*cb->app, cb->id);
                          }),
                          new MenuCallback{shell.app, id}, drop_callback, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  };
  // This entry only displays the status, so it is made insensitive; set_status later rewrites its
  // label through the pointer kept here.
  GtkWidget* status = add("tray_status", "Up to date");
  gtk_widget_set_sensitive(status, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add("tray_sync_now", "Sync now");
  add("tray_open", "Open Morsella");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add("tray_quit", "Quit");
  // Menu items start out hidden, so without this the menu would open with no visible entries.
  gtk_widget_show_all(menu);

  // A failed icon does not fail the tray: the indicator is still made, and only set_icon is
  // skipped.
  auto icon = write_tray_icon(shell);
  std::string icon_name = icon ? icon->string() : "";
  void* indicator = api.make("main", icon_name.c_str(), kCategoryApplicationStatus);
  if (!indicator) return fail(std::string("the tray icon could not be made"));
  if (icon) api.set_icon(indicator, icon_name.c_str(), "Morsella");
  api.set_status(indicator, kStatusActive);
  api.set_menu(indicator, GTK_MENU(menu));
  // Uses the status entry's first text with the prefix set_status adds, so both agree before the
  // first update.
  api.set_title(indicator, "Morsella: Up to date");
  return std::shared_ptr<ShellTray>(
      std::make_shared<IndicatorTray>(shell.main_thread, api, indicator, status));
}

std::pair<std::string, std::string> tray_texts(ShellTray& tray) {
  // Only an IndicatorTray has texts to read; another kind of ShellTray gives two empty strings.
  if (auto* indicator = dynamic_cast<IndicatorTray*>(&tray)) return indicator->texts();
  return {};
}

}  // namespace mo::shell
