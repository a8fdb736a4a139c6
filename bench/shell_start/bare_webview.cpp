// The yardstick for the shell's start: the least WebKitGTK program that shows
// the same launch page through the same scheme. One window, one web view on
// a context of its own, the "mo-app" scheme answered by the same page
// server, and the same "loaded …" line when the page has finished loading.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/context/app_context.h"
#include "shell/context/frontend_files.h"
#include "shell/context/page_server.h"

namespace {

// serve_cb is registered without user data, so it reaches the page files through this pointer. It
// points at a local of main that outlives the main loop, and is set before the scheme is
// registered, so it is never null when a request comes in.
mo::shell::EmbeddedFrontend* g_frontend = nullptr;

void serve_cb(WebKitURISchemeRequest* request, gpointer) {
  mo::shell::PageResponse page = mo::shell::app_scheme_response(
      *g_frontend, mo::shell::kContentSecurityPolicy, webkit_uri_scheme_request_get_uri(request));
  // The bytes are copied, because WebKit may read the stream after this function has returned and
  // page is gone.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of headers here, so they must not be freed below as the other
  // three objects are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own reference to the response, the response to the stream and the stream
  // to the bytes, so dropping ours frees nothing still in use.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // The signal also fires when a load starts, is redirected and is committed; only the last stage
  // prints.
  if (event == WEBKIT_LOAD_FINISHED) {
    std::fprintf(stderr, "[bare] loaded %s\n", webkit_web_view_get_uri(view));
    std::fflush(stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  mo::shell::EmbeddedFrontend frontend = mo::shell::compiled_frontend();
  g_frontend = &frontend;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "mo-app", serve_cb, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of a custom scheme get neither property by default: secure makes WebKit treat them like
  // https pages, and CORS-enabled lets requests to the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, "mo-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "mo-app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Morsella");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // Loading comes last, once the scheme and the load-changed handler are in place.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "mo-app://localhost/launch.html");
  gtk_main();
  // Closing the window ends gtk_main; main then drops the reference it got from
  // webkit_web_context_new.
  g_object_unref(context);
  return 0;
}
