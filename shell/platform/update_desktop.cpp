#include "shell/platform/update_desktop.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "core/base/fd.h"
#include "core/base/log.h"

namespace mo::shell::platform {

namespace {

constexpr const char* kTitle = "Morsella update";

void response_cb(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<OneShot<bool>*>(data);
  answer->set(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

OneShot<bool> GtkUpdateDesktop::show(std::string message, bool ask) {
  OneShot<bool> answer;
  main_->post([answer, message = std::move(message), ask] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               ask ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
    if (ask) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Restart now", GTK_RESPONSE_ACCEPT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_REJECT);
    }
    // The cell lives with the dialog; a dialog closed any other way answers false.
    auto* cell = new OneShot<bool>(answer);
    g_signal_connect_data(dialog, "response", G_CALLBACK(response_cb), cell,
                          [](gpointer p, GClosure*) {
                            auto* c = static_cast<OneShot<bool>*>(p);
                            c->set(false);
                            delete c;
                          },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  return answer;
}

OneShot<bool> GtkUpdateDesktop::ask_restart(std::string_view version) {
  return show(fmt::format("Morsella {} is ready. Restart to update?", version), true);
}

OneShot<bool> GtkUpdateDesktop::show_message(std::string_view message) { return show(std::string(message), false); }

void GtkUpdateDesktop::restart(const std::filesystem::path& program) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  logf("the updated program could not be started: {}", errno_text(errno));
}

}  // namespace mo::shell::platform
