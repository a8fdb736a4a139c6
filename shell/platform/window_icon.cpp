/*
 * Turns raw RGBA icon data into a GdkPixbuf, and from that into GTK's default icon or a PNG file.
 * The default-icon and PNG paths both start at window_icon_pixbuf, so its size check guards each
 * of them, and both release the pixbuf themselves. Installing into the theme only prepares the
 * folder and leaves the writing to the PNG path.
 */
#include "shell/platform/window_icon.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "core/base/fd.h"

namespace mo::shell::platform {

GdkPixbuf* window_icon_pixbuf(const WindowIcon& icon) {
  // The pixbuf will read height rows of width * 4 bytes, so the data must match exactly: a 32x32
  // icon needs 4096 bytes.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t(icon.width) * icon.height * 4)
    return nullptr;
  // g_bytes_new copies the data, so the pixbuf can outlive `icon`.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

bool use_as_default_window_icon(const WindowIcon& icon) {
  GdkPixbuf* pixbuf = window_icon_pixbuf(icon);
  if (!pixbuf) return false;
  gtk_window_set_default_icon(pixbuf);
  // GTK holds its own reference to the default icon by now.
  g_object_unref(pixbuf);
  return true;
}

Result<Unit, std::string> save_window_icon_png(const WindowIcon& icon,
                                               const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = window_icon_pixbuf(icon);
  if (!pixbuf) return fail(std::string("no window icon"));
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string text = error ? error->message : "the icon could not be encoded";
    g_clear_error(&error);
    return fail(text);
  }
  // The PNG buffer is binary and not null-terminated, so its length goes along.
  auto written = replace_file(file, std::string_view(png, size), 0644);
  g_free(png);
  return written;
}

Result<Unit, std::string> install_theme_icon(const WindowIcon& icon,
                                             const std::filesystem::path& data_home,
                                             std::string_view name) {
  std::filesystem::path folder = data_home / "icons" / "hicolor" /
                                 fmt::format("{}x{}", icon.width, icon.height) / "apps";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  return save_window_icon_png(icon, folder / fmt::format("{}.png", name));
}

}  // namespace mo::shell::platform
