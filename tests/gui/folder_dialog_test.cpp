// Choosing a folder as users do: the page asks for the folder dialog, the
// program shows GTK's dialog on the main thread (no desktop portal here), and
// what the user does with it comes back to the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "gui/gui_harness.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"

namespace mo::testing::gui {
namespace {

constexpr const char* kLaunch = "mo-app://localhost/launch.html";

// Starts the call without waiting: its settled value lands in window.picked.
void start_pick() {
  run_js("window.picked = undefined;"
         "window.__MO_BRIDGE__.invoke('sync_pick_folder', {})"
         ".then(v => { window.picked = [true, v]; }, e => { window.picked = [false, e]; });"
         "return true;");
}

std::string picked() { return run_js("return window.picked === undefined ? '' : window.picked;"); }

// The program's dialog, once it is on the screen.
GtkWidget* dialog_shown() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

TEST(FolderDialog, CancelGivesNullAndAChoiceGivesItsPath) {
  ASSERT_TRUE(load_and_wait(kLaunch));
  TempDir dir;
  std::filesystem::path folder = dir / "Reading list";
  std::filesystem::create_directories(folder);

  start_pick();
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = dialog_shown()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  pump_for(std::chrono::milliseconds(200));  // the file list fills in
  EXPECT_TRUE(screenshot_of(dialog, results_dir() / "folder-dialog.png"));
  EXPECT_EQ(picked(), "\"\"") << "the page waits while the dialog is open";
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([] { return picked() != "\"\""; }));
  EXPECT_EQ(picked(), "[true,null]");
  EXPECT_TRUE(pump_until([] { return dialog_shown() == nullptr; }));

  start_pick();
  ASSERT_TRUE(pump_until([&] { return (dialog = dialog_shown()) != nullptr; }));
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str()));
  pump_for(std::chrono::milliseconds(300));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([] { return picked() != "\"\""; }));
  EXPECT_EQ(picked(), "[true," + json::to_compact(json::OrderedJson(folder.string())) + "]");
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  HttpFixture site;
  auto env = mo::app::test_mock_environment(site.base_url() + "/");
  return gui::run_gui_tests(argc, argv, env, {}, gui::keep_the_site_attempt_waiting);
}
