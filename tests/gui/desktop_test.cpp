// The desktop around the window: the application menu, the tray, the page's
// cookies shared with the core, and desktop notices on the session bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/app/core.h"
#include "core/app/events.h"
#include "gui/gui_harness.h"
#include "shell/app/state.h"
#include "shell/desktop_notifier.h"
#include "shell/menus.h"
#include "shell/page_cookies.h"
#include "shell/platform/web_view_window.h"
#include "shell/platform/window_icon.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"

namespace mo::testing::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test acts on the one running program behind shell(), through its menu actions, key presses,
// events or cookie calls, and then reads the outcome back from GTK, the page or the session bus.
// GTK and WebKit are used on the main thread; calls that block go through off_main, which keeps
// the main loop turning so that they can finish. Because the tests share that program, those that
// change the zoom put it back to 1.0. Pages come from a small local site that main starts and
// hands over in g_site before any test runs.
HttpFixture* g_site = nullptr;

// Runs `fn` on a thread of its own while the main loop keeps turning.
template <class F>
auto off_main(F fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  // Asking with a wait of zero returns at once, so the loop is never held up by the worker it may
  // have to serve.
  pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 15s);
  // An exception thrown by `fn` on its thread is thrown again here, in the test.
  return result.get();
}

TEST(ShellMenus, Table) {
  GtkApplication* gtk_app = shell().gtk_app;
  struct Item {
    const char* action;
    const char* accel;  // "" for none
    bool enabled;
  };
  const Item items[] = {
      {"app.save_paper", "<Control>d", false},  {"app.save_project", "", false},
      {"app.sync_now", "", false},              {"app.cancel_google", "", false},
      {"app.library", "<Control>l", true},      {"app.sync_folders", "", true},
      {"app.reload", "<Control>r", true},       {"app.zoom_in", "<Control>equal", true},
      {"app.zoom_out", "<Control>minus", true}, {"app.zoom_reset", "<Control>0", true},
      {"app.release_notes", "", true},          {"app.check_updates", "", true},
  };
  for (const Item& item : items) {
    SCOPED_TRACE(item.action);
    gchar** accels = gtk_application_get_accels_for_action(gtk_app, item.action);
    // GTK writes Control as <Primary>: compare what the keys mean.
    guint key = 0, want_key = 0;
    GdkModifierType mods{}, want_mods{};
    // Without an accelerator the list holds only its null end, so key and mods stay zero; parsing
    // "" gives zero as well, and the two agree. Only the first accelerator is compared.
    if (accels[0]) gtk_accelerator_parse(accels[0], &key, &mods);
    gtk_accelerator_parse(item.accel, &want_key, &want_mods);
    EXPECT_EQ(key, want_key) << (accels[0] ? accels[0] : "none");
    EXPECT_EQ(mods, want_mods);
    g_strfreev(accels);
    // The action map knows bare names, so the four characters of "app." are skipped: "app.zoom_in"
    // is looked up as "zoom_in".
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(gtk_app), item.action + 4);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(g_action_get_enabled(action), item.enabled);
  }
  // Zoom through the menu reaches the page.
  g_action_group_activate_action(G_ACTION_GROUP(gtk_app), "zoom_in", nullptr);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main_view()), 1.1);
  // The web view is shared with the other tests, which count on a zoom of 1.0.
  g_action_group_activate_action(G_ACTION_GROUP(gtk_app), "zoom_reset", nullptr);
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(main_view()), 1.0);
  EXPECT_TRUE(screenshot(results_dir() / "menu-bar.png"));
}

// Each zoom key does what its menu item does, as the user presses it on
// the window: Ctrl with "=", with "+" (Shift and "=" here) and the keypad's
// keys.
TEST(ShellMenus, ZoomKeysDoWhatTheirItemsDo) {
  GtkWidget* window = GTK_WIDGET(shell().main_window->gtk_window());
  auto zoom = [] { return webkit_web_view_get_zoom_level(main_view()); };
  // Goes back to 1.0 and steps up until the zoom is within 0.05 of `level`; the margin keeps a
  // rounding error in the steps from adding one step too many. With steps of 0.1, a level of 1.5
  // goes on at 1.4 (below 1.45) and stops at 1.5.
  auto start_at = [&](double level) {
    g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), "zoom_reset", nullptr);
    while (zoom() < level - 0.05) g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), "zoom_in", nullptr);
  };
  struct Key {
    const char* name;
    guint keyval;
    const char* item;
  };
  const Key keys[] = {
      {"Ctrl+=", GDK_KEY_equal, "zoom_in"},          {"Ctrl++", GDK_KEY_plus, "zoom_in"},
      {"Ctrl+keypad +", GDK_KEY_KP_Add, "zoom_in"},  {"Ctrl+-", GDK_KEY_minus, "zoom_out"},
      {"Ctrl+keypad -", GDK_KEY_KP_Subtract, "zoom_out"}, {"Ctrl+0", GDK_KEY_0, "zoom_reset"},
      {"Ctrl+keypad 0", GDK_KEY_KP_0, "zoom_reset"},
  };
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    // From 1.5 all three actions move the zoom; from 1.0 a reset would change nothing and prove
    // nothing.
    start_at(1.5);
    g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), key.item, nullptr);
    const double by_menu = zoom();
    // If the menu item left the zoom alone, a key that does nothing would pass the comparison
    // below.
    ASSERT_NE(by_menu, 1.5);
    start_at(1.5);
    ASSERT_TRUE(press_key(window, key.keyval, GDK_CONTROL_MASK)) << "no key gives it on this keyboard";
    pump_until([&] { return zoom() != 1.5; }, std::chrono::seconds(2));
    EXPECT_DOUBLE_EQ(zoom(), by_menu);
  }
  g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), "zoom_reset", nullptr);
  // The keys leave other text alone: "=" without Ctrl does not zoom.
  ASSERT_TRUE(press_key(window, GDK_KEY_equal, 0));
  // There is no event to wait for when nothing should happen, so the loop turns for a fixed time
  // in which a wrongly bound key would act.
  pump_for(std::chrono::milliseconds(200));
  EXPECT_DOUBLE_EQ(zoom(), 1.0);
}

// The program's icon: the window carries it for the desktop, the About
// dialog shows it, and the desktop entry's theme icon is the same picture.
TEST(ProgramIcon, OnTheWindowTheAboutDialogAndTheDesktopEntry) {
  const shell::WindowIcon& icon = shell().context->default_window_icon;
  // The pixel loops below index 32 by 32 pixels, so another width must end the test here.
  ASSERT_EQ(icon.width, 32u);
  // _NET_WM_ICON is what window lists and task bars read: width, height,
  // then ARGB pixels, each in the low 32 bits of a long.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shell().main_window->gtk_window()));
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  ASSERT_TRUE(gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                               0, G_MAXLONG, FALSE, &type, &format, &length, &data))
      << "the main window has no icon";
  // GDK hands over 32-bit properties as an array of C longs, 8 bytes each on 64-bit Linux, so
  // reading them as uint32_t would take the padding for pixels.
  const auto* longs = reinterpret_cast<const long*>(data);
  auto at = [&](size_t i) { return uint32_t(longs[i]); };
  // The length is in bytes: two sizes and 1024 pixels are 1026 longs, or 8208 bytes where a long
  // has 8. More is accepted, since the property may hold further sizes after the first.
  size_t count = size_t(length) / sizeof(long);
  ASSERT_GE(count, 2u + 32 * 32);
  EXPECT_EQ(at(0), 32u);
  EXPECT_EQ(at(1), 32u);
  // The icon keeps its bytes as R, G, B, A while the property wants alpha on top: 1B 26 32 FF
  // becomes 0xFF1B2632.
  auto argb = [&](size_t i) {
    return uint32_t(icon.rgba[i * 4 + 3]) << 24 | uint32_t(icon.rgba[i * 4]) << 16 |
           uint32_t(icon.rgba[i * 4 + 1]) << 8 | icon.rgba[i * 4 + 2];
  };
  EXPECT_EQ(at(2), 0xFF1B2632u);  // the slate corner
  bool same = true;
  // Folded into one flag, so that a wrong picture gives one failure and not up to 1024.
  for (size_t i = 0; i < 32 * 32; ++i) same = same && at(2 + i) == argb(i);
  EXPECT_TRUE(same);
  g_free(data);

  // About: the icon as its logo, not the missing-image picture.
  g_action_group_activate_action(G_ACTION_GROUP(shell().gtk_app), "about", nullptr);
  GtkWidget* about = nullptr;
  ASSERT_TRUE(pump_until([&] {
    // The action returns no handle to the dialog, so it is looked for among the top-level windows.
    // The list is ours to free, the windows in it are not.
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
      if (GTK_IS_ABOUT_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) about = GTK_WIDGET(w->data);
    g_list_free(all);
    return about != nullptr;
  }));
  GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(about));
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(logo), 32);
  EXPECT_EQ(gtk_about_dialog_get_logo_icon_name(GTK_ABOUT_DIALOG(about)), nullptr);
  EXPECT_TRUE(screenshot_of(about, results_dir() / "about-dialog.png"));
  gtk_widget_hide(about);

  // The desktop entry's icon, as the theme folder holds it.
  TempDir home;
  ASSERT_TRUE(shell::platform::install_theme_icon(icon, home.path(), "com.morsella.desktop"));
  fs::path file = home / "icons" / "hicolor" / "32x32" / "apps" / "com.morsella.desktop.png";
  GdkPixbuf* png = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 32);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  // The pixels can be compared as one block because a row of 32 pixels with 4 channels is 128
  // bytes, a multiple of four, and so has no padding.
  EXPECT_EQ(std::vector<uint8_t>(gdk_pixbuf_get_pixels(png), gdk_pixbuf_get_pixels(png) + 32 * 32 * 4), icon.rgba);
  g_object_unref(png);
}

TEST(Tray, FollowsTheOverallState) {
  auto tray = shell().state->tray.get();
  ASSERT_TRUE(tray) << "the tray library is not installed";
  EXPECT_EQ(shell::tray_texts(*tray), std::make_pair(std::string("Up to date"),
                                                     std::string("Morsella: Up to date")));
  shell().core->events.send(app::AppEvent::overall(app::OverallState::Syncing));
  // The event reaches the tray only as the main loop turns, so the text is polled and not read
  // straight after sending.
  ASSERT_TRUE(pump_until([&] { return shell::tray_texts(*tray).first == "Syncing\u2026"; }, 5s));
  EXPECT_EQ(shell::tray_texts(*tray).second, "Morsella: Syncing\u2026");
  // A library that cannot be loaded must come back as an error naming it, not end the program.
  auto missing = shell::build_tray(shell(), "libmo-no-such-tray.so.1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("libmo-no-such-tray.so.1"), std::string::npos);
}

TEST(PageCookies, RoundTripWithTheSite) {
  auto jar = shell::make_page_cookies(shell());
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  // Expiry is in whole seconds since 1970; a year ahead keeps the cookie alive through the test,
  // and the exact value is compared after the round trip.
  int64_t in_a_year = int64_t(time(nullptr)) + 365 * 86400;
  session::PageCookie token{"mo_token", "abc", "/", in_a_year, false, false,
                            session::SameSite::Strict};
  auto set = off_main([&] { return jar->set_cookie(token); });
  ASSERT_TRUE(set) << set.error();
  session::PageCookie other{"mo_other", "x", "/", std::nullopt, false, false, std::nullopt};
  ASSERT_TRUE(off_main([&] { return jar->set_cookie(other); }));
  // The site's page sees the core's cookies and sets one of its own.
  EXPECT_EQ(run_js("document.cookie = 'page_c=1'; return document.cookie.split('; ').sort();"),
            R"(["mo_other=x","mo_token=abc","page_c=1"])");

  auto listed = off_main([&] { return jar->list_cookies(); });
  ASSERT_TRUE(listed) << listed.error();
  // Keyed by name, so the checks do not depend on the order in which the jar lists its cookies.
  std::map<std::string, session::PageCookie> by_name;
  for (const auto& c : *listed) by_name[c.name] = c;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["mo_token"].path, "/");
  EXPECT_EQ(by_name["mo_token"].expires, in_a_year);
  EXPECT_EQ(by_name["mo_token"].same_site, session::SameSite::Lax);  // strict reads as lax
  EXPECT_EQ(by_name["page_c"].path, "/");
  EXPECT_EQ(by_name["page_c"].expires, std::nullopt);  // a session cookie
  EXPECT_EQ(by_name["page_c"].same_site, session::SameSite::None);

  ASSERT_TRUE(off_main([&] { return jar->remove_cookie("mo_other", "/"); }));
  // The page is loaded afresh, so what it reads next shows that the removal reached the site's
  // cookies and left the other two alone.
  ASSERT_TRUE(load_and_wait(g_site->url("/page")));
  EXPECT_EQ(run_js("return document.cookie.split('; ').sort();"), R"(["mo_token=abc","page_c=1"])");

  // On the main thread the call fails at once instead of waiting on itself.
  auto refused = jar->list_cookies();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST(DesktopNotices, ShownOnTheBus) {
  shell::LibnotifyNotifier notifier;
  // No notification service yet: nothing fails, nothing waits long.
  off_main([&] {
    notifier.notify({"Before", "no daemon"});
    return 0;
  });
  TempDir tmp;
  std::string log_file = (tmp / "notices.log").string();
  const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                        log_file.c_str(), nullptr};
  // The child inherits this process's environment, so the mock service joins the same session bus
  // as the notifier.
  GPid pid = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                            nullptr, nullptr, &pid, nullptr));
  // Read anew on each call because another process writes the file; until it exists the text is
  // empty and the polling goes on.
  auto log_text = [&] {
    std::ifstream in(log_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // Wait for the service to own its name.
  ASSERT_TRUE(pump_until([&] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The bus itself answers this question, so asking does not start a notification service. A
    // failed call gives null, leaves `owned` false and is tried again.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    return owned == TRUE;
  }, 15s));
  off_main([&] {
    notifier.notify({"Saved for offline reading", "The paper is now saved on this computer."});
    notifier.notify({"Title only", ""});
    return 0;
  });
  // The notice sent last is the one waited for, so the first should be in the log by then too.
  ASSERT_TRUE(pump_until([&] { return log_text().find("Title only") != std::string::npos; }, 5s))
      << log_text();
  std::string text = log_text();
  EXPECT_NE(text.find("\"Saved for offline reading\" \"The paper is now saved on this computer.\""),
            std::string::npos)
      << text;
  // An empty body must still arrive as an empty argument after the title.
  EXPECT_NE(text.find("\"Title only\" \"\""), std::string::npos) << text;
  // The mock is a process of its own and would otherwise go on holding the notification name on
  // the bus.
  kill(pid, SIGTERM);
  g_spawn_close_pid(pid);
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  // Declared here so that it outlives the whole run: the tests reach it through a plain pointer,
  // and the program under test is given its address.
  HttpFixture site;
  gui::g_site = &site;
  site.reply("/page", 200,
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>site</title></head>"
             "<body><p>A page of the site.</p></body></html>",
             {}, "text/html");
  auto env = mo::app::test_mock_environment(site.base_url() + "/");
  return gui::run_gui_tests(argc, argv, env, {}, gui::keep_the_site_attempt_waiting);
}
