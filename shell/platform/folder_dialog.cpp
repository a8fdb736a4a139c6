/*
 * Shows a folder chooser without blocking and hands the result to a callback once the user
 * responds. show() puts the callback on the heap as the signal's data; on_response takes it back,
 * reads the path, releases the dialog and calls it last.
 */
#include "shell/platform/folder_dialog.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace mo::shell::platform {

namespace {

struct Pending {
  std::function<void(std::optional<std::string>)> done;
};

// The chosen folder's local path; nothing for a cancel or a folder that is
// not on this computer (a portal can offer remote locations).
std::optional<std::string> chosen_path(GtkFileChooser* chooser, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return std::nullopt;
  std::optional<std::string> out;
  // A folder that is not native leaves `out` empty, which the caller cannot tell from a cancel.
  if (g_file_is_native(file)) {
    if (char* path = g_file_get_path(file)) {
      out = std::string(path);
      g_free(path);
    }
  }
  g_object_unref(file);
  return out;
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> path = chosen_path(GTK_FILE_CHOOSER(dialog), response);
  // The path has to be read before this, while the chooser still exists.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);  // the reference show() kept
  pending->done(std::move(path));
}

}  // namespace

// False means no dialog was made and `done` will not be called.
bool GtkFolderPicker::show(std::string_view title,
                           std::function<void(std::optional<std::string>)> done) {
  // GTK needs a null-terminated string, which a string_view does not promise.
  std::string title_text(title);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title_text.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!dialog) return false;
  auto* pending = new Pending{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

}  // namespace mo::shell::platform
