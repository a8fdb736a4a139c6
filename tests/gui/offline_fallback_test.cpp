// The production program on a machine without a network: it tries the site
// once, the load fails (no name resolves) and the offline library is shown.
// Run inside a network namespace of its own (no route anywhere).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>

#include "support/held_process.h"

namespace mo::testing {
namespace {

using namespace std::chrono_literals;

bool root_screenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 860);
  if (!pixels) return false;
  std::filesystem::create_directories(file.parent_path());
  bool ok = gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return ok;
}

TEST(OfflineFallback, ShowsTheLibraryWhenTheSiteIsDown) {
  // The program's log goes to standard error; the watcher reads standard output.
  HeldProcess program("/bin/sh", {"-c", "exec \"$0\" 2>&1", MO_DESKTOP_PROGRAM});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line(
      "[mo-desktop] probe failed: letting the window try the site once", 60s))
      << program.output();
  ASSERT_TRUE(
      program.wait_for_line("[mo-desktop] site unreachable: showing the offline library", 60s))
      << program.output();
  ASSERT_TRUE(program.wait_for_line(
      "[mo-desktop] loaded mo-app://localhost/index.html#/library", 60s))
      << program.output();
  // The failed site load (and the engine's error page for it) never counted
  // as a loaded page.
  EXPECT_EQ(program.output().find("[mo-desktop] loaded https://"), std::string::npos)
      << program.output();
  // Let the library page draw itself before the picture is taken.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(root_screenshot(std::filesystem::path(MO_GUI_RESULTS_DIR) / "offline-fallback.png"));
  program.kill();
}

}  // namespace
}  // namespace mo::testing

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
