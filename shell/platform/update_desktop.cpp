/*
 * Shows the updater's question and messages as GTK dialogs and starts the updated program. Both
 * dialog calls go through show(), which returns an unanswered OneShot at once and posts the
 * building of the dialog to the main thread. The signal handlers hold a copy of that OneShot and
 * set it when the user responds or the dialog goes away. restart() replaces the running process
 * and comes back only if that failed.
 */
#include "shell/platform/update_desktop.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <optional>

#include "core/base/fd.h"
#include "core/base/log.h"

namespace mo::shell::platform {

namespace {

constexpr const char* kTitle = "Morsella update";

// What a click on the link needs once show() is long done. The signal connection owns it and
// deletes it when the label goes.
struct LinkTarget {
  std::shared_ptr<Opener> opener;
  std::string link;
};

// The message as label markup with `link` (an address inside it) made a
// link on a line of its own, so the label never wraps it over two lines;
// nothing when the message does not hold it.
std::optional<std::string> message_markup(std::string_view message, std::string_view link) {
  // An empty link is ruled out first, because find() would report it at position 0.
  size_t at = link.empty() ? std::string_view::npos : message.find(link);
  if (at == std::string_view::npos) return std::nullopt;
  auto escape = [](std::string_view text) {
    // Unescaped, an ampersand as in "a=1&b=2" would make the label reject the whole markup.
    gchar* e = g_markup_escape_text(text.data(), gssize(text.size()));
    std::string out(e);
    g_free(e);
    return out;
  };
  // The line break takes the place of these spaces: "Get it at LINK now" becomes "Get it at", then
  // "LINK now" on the next line.
  std::string_view before = message.substr(0, at);
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  std::string href = escape(link);
  return fmt::format("{}\n<a href=\"{}\">{}</a>{}", escape(before), href, href,
                     escape(message.substr(at + link.size())));
}

// The one link of the message opens in the system browser through the
// program's opener, never through GTK's own handler.
gboolean activate_link_cb(GtkLabel*, gchar* uri, gpointer data) {
  auto* target = static_cast<LinkTarget*>(data);
  // GTK passes the address with the markup's escapes undone, so it is compared with the plain
  // link.
  if (uri && target->opener && target->link == uri) {
    if (auto opened = target->opener->open_uri(uri); !opened)
      logf("the download page could not be opened: {}", opened.error());
  }
  // TRUE even when nothing was opened: FALSE would let GTK open the address itself.
  return TRUE;
}

// The message area's first label: the dialog's primary text.
GtkWidget* primary_label(GtkWidget* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* label = nullptr;
  for (GList* c = children; c && !label; c = c->next)
    if (GTK_IS_LABEL(c->data)) label = GTK_WIDGET(c->data);
  // Only the list is ours to free; its widgets still belong to the message area.
  g_list_free(children);
  return label;
}

void response_cb(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<OneShot<bool>*>(data);
  // Set before the destroy, which leads to the cell's release and its set(false). Only "Restart
  // now" responds with ACCEPT, so "Later", "OK" and closing the window all answer false.
  answer->set(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

OneShot<bool> GtkUpdateDesktop::show(std::string message, bool ask, std::string link) {
  OneShot<bool> answer;
  // Everything is captured by value and `this` is not: the caller has moved on, and the desktop
  // object may be gone, by the time this runs.
  main_->post([answer, message = std::move(message), ask, link = std::move(link), opener = opener_] {
    // The message is an argument of "%s", so a percent sign in it stays plain text.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               ask ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
    if (auto markup = message_markup(message, link)) {
      // Replaces the plain text given above; a message without a link keeps that one.
      gtk_message_dialog_set_markup(GTK_MESSAGE_DIALOG(dialog), markup->c_str());
      if (GtkWidget* label = primary_label(dialog))
        g_signal_connect_data(label, "activate-link", G_CALLBACK(activate_link_cb),
                              new LinkTarget{opener, link},
                              [](gpointer p, GClosure*) { delete static_cast<LinkTarget*>(p); },
                              GConnectFlags(0));
    }
    if (ask) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Restart now", GTK_RESPONSE_ACCEPT);
      gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_REJECT);
    }
    // The cell lives with the dialog; a dialog closed any other way answers false.
    auto* cell = new OneShot<bool>(answer);
    g_signal_connect_data(dialog, "response", G_CALLBACK(response_cb), cell,
                          [](gpointer p, GClosure*) {
                            auto* c = static_cast<OneShot<bool>*>(p);
                            // Relies on the OneShot keeping its first value: after a response this
                            // changes nothing.
                            c->set(false);
                            delete c;
                          },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  return answer;
}

OneShot<bool> GtkUpdateDesktop::ask_restart(std::string_view version) {
  return show(fmt::format("Morsella {} is ready. Restart to update?", version), true, {});
}

OneShot<bool> GtkUpdateDesktop::show_message(std::string_view message, std::string_view link) {
  // Copies both texts, since the views may no longer be valid when the dialog is built.
  return show(std::string(message), false, std::string(link));
}

void GtkUpdateDesktop::restart(const std::filesystem::path& program) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // These point into the strings of `args`, which must not be changed or grown before execv has
  // read them.
  for (std::string& a : args) argv.push_back(a.data());
  // execv finds the end of the list by this null.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only on failure, as a successful execv does not return; the old program then runs on.
  logf("the updated program could not be started: {}", errno_text(errno));
}

}  // namespace mo::shell::platform
