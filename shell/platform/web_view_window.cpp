#include "shell/platform/web_view_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app/environment.h"
#include "core/base/url.h"
#include "shell/app/local_page.h"
#include "shell/platform/page_bridge.h"
#include "shell/platform/web_engine.h"

namespace mo::shell::platform {

namespace {

constexpr const char* kSelfKey = "mo-web-view-window";

void drop_self_cb(gpointer data) { delete static_cast<std::shared_ptr<WebViewWindow>*>(data); }

static_assert(kLoadCancelledCode == WEBKIT_NETWORK_ERROR_CANCELLED);

// The engine hands GIO's errors through as they are: an unknown host comes
// in the resolver's domain, a refused or dropped connection in the I/O
// domain, a failed handshake in the TLS domain.
LoadError load_error_of(const GError& e) {
  LoadErrorDomain domain = LoadErrorDomain::Other;
  if (e.domain == WEBKIT_NETWORK_ERROR)
    domain = LoadErrorDomain::WebKitNetwork;
  else if (e.domain == G_RESOLVER_ERROR)
    domain = LoadErrorDomain::Resolver;
  else if (e.domain == G_IO_ERROR)
    domain = LoadErrorDomain::Io;
  else if (e.domain == G_TLS_ERROR)
    domain = LoadErrorDomain::Tls;
  return LoadError{domain, e.code};
}

// The engine shows its error page for a failed load as a blank document put
// in place of the address that failed: the view names that address, while
// the document's main resource is "about:blank". A page that really loaded
// has its own address as its main resource.
bool shows_engine_error_page(WebKitWebView* view, std::string_view address) {
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  const char* resource = main ? webkit_web_resource_get_uri(main) : nullptr;
  return resource && std::string_view(resource) == "about:blank" && address != "about:blank";
}

// The address of the document a load committed. The view may name a newer
// address by then: one asked while the engine was still making its web
// process, whose load has not even started.
std::string committed_document(WebKitWebView* view, const std::string& view_address) {
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  const char* resource = main ? webkit_web_resource_get_uri(main) : nullptr;
  return resource && *resource ? std::string(resource) : view_address;
}

// Whether two addresses name one document (they differ at most in their
// fragment, the route of our own pages).
bool same_document(std::string_view a, std::string_view b) {
  return !a.empty() && a.substr(0, a.find('#')) == b.substr(0, b.find('#'));
}

// Whether two addresses have one origin (either unreadable: compared as text).
bool same_origin(std::string_view a, std::string_view b) {
  auto x = url::parse(a);
  auto y = url::parse(b);
  if (!x || !y) return a == b;
  return app::same_origin(*x, *y);
}

}  // namespace

WebViewWindow::WebViewWindow(std::shared_ptr<MainThread> main, std::shared_ptr<PageBridge> bridge,
                             WebViewWindowSpec spec, WebViewHooks hooks)
    : main_(std::move(main)),
      bridge_(std::move(bridge)),
      spec_(std::move(spec)),
      hooks_(std::move(hooks)) {}

WebViewWindow::~WebViewWindow() = default;

std::shared_ptr<WebViewWindow> WebViewWindow::create(GtkApplication* app, WebEngine& engine,
                                                     std::shared_ptr<PageBridge> bridge,
                                                     std::shared_ptr<MainThread> main,
                                                     WebViewWindowSpec spec, WebViewHooks hooks) {
  std::shared_ptr<WebViewWindow> self(
      new WebViewWindow(std::move(main), std::move(bridge), std::move(spec), std::move(hooks)));
  GtkWidget* window = gtk_application_window_new(app);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context(),
                                            "user-content-manager", engine.content_manager(),
                                            nullptr));
  self->window_ = GTK_WINDOW(window);
  self->view_ = WEBKIT_WEB_VIEW(view);
  self->open_ = true;

  gtk_window_set_title(self->window_, self->spec_.title.c_str());
  gtk_window_set_default_size(self->window_, self->spec_.width, self->spec_.height);
  if (self->spec_.min_width > 0 || self->spec_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = self->spec_.min_width;
    geometry.min_height = self->spec_.min_height;
    gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // The web view, or in its place the stopped page once a page stopped.
  self->stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(self->stack_), view, "page");
  gtk_container_add(GTK_CONTAINER(window), self->stack_);

  // The window keeps this object alive for as long as it exists.
  g_object_set_data_full(G_OBJECT(window), kSelfKey, new std::shared_ptr<WebViewWindow>(self),
                         drop_self_cb);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), self.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), self.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb),
                   self.get());
  g_signal_connect(view, "notify::uri", G_CALLBACK(uri_changed_cb), self.get());
  g_signal_connect(view, "create", G_CALLBACK(create_cb), self.get());
  g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), self.get());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(active_cb), self.get());
  if (self->bridge_) self->bridge_->attach(self->view_, self->spec_.label, self->spec_.label);

  if (self->hooks_.on_built) self->hooks_.on_built(self->window_);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(self->view_, self->spec_.url.c_str());
  return self;
}

bool WebViewWindow::is_open() const {
  std::lock_guard g(mu_);
  return open_;
}

void WebViewWindow::on_main(std::function<void(WebViewWindow&)> fn) {
  std::weak_ptr<WebViewWindow> weak = weak_from_this();
  auto run = [weak, fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && self->view_) fn(*self);
  };
  if (main_->on_main_thread())
    run();
  else
    main_->post(std::move(run));
}

void WebViewWindow::load(const std::string& address, bool asked) {
  if (asked) {
    asked_count_.fetch_add(1);
    last_asked_ = address;
  }
  load_count_.fetch_add(1);
  note_load_asked();
  // Before the engine hears of it: a load it cancels for this one fails
  // meanwhile, and must not take this address with it.
  set_asked(address);
  webkit_web_view_load_uri(view_, address.c_str());
  // Another route of a document that did not load whole would only move
  // within it, still blank: asked again, the address is the document's
  // own, which the engine loads afresh.
  if (!shown_whole_ && same_document(shown_document_, address) && shown_document_ != address)
    webkit_web_view_load_uri(view_, address.c_str());
}

void WebViewWindow::set_asked(std::string address) {
  std::lock_guard g(mu_);
  asked_ = std::move(address);
}

Result<Unit, std::string> WebViewWindow::navigate(const url::Url& url) {
  if (!is_open()) return fail(std::string(kWindowNotOpenText));
  on_main([address = url.to_string()](WebViewWindow& w) { w.load(address, true); });
  return Unit{};
}

Result<Unit, std::string> WebViewWindow::reload() {
  if (!is_open()) return fail(std::string(kWindowNotOpenText));
  on_main([](WebViewWindow& w) {
    if (std::optional<std::string> address = w.page_to_load_anew()) {
      w.load(*address, false);
      return;
    }
    w.load_count_.fetch_add(1);
    w.note_load_asked();
    webkit_web_view_reload(w.view_);
  });
  return Unit{};
}

std::optional<std::string> WebViewWindow::page_to_load_anew() const {
  bool lost;
  {
    std::lock_guard g(mu_);
    lost = lost_;
  }
  // The engine's own reload loads the page it last committed and cancels
  // whatever is on its way: a page asked a moment before (a menu's page, a
  // deep link's paper) would give way to the one before it. So it serves
  // only while the engine loads nothing (and it keeps the page's place).
  // Otherwise the page is loaded anew at current_address(): while a load is
  // under way the view names the page on its way, and with the web process
  // gone the window keeps it. With no address, the first page.
  if (!lost && !webkit_web_view_is_loading(view_)) return std::nullopt;
  const std::string address = current_address();
  return address.empty() ? spec_.url : address;
}

Result<Unit, std::string> WebViewWindow::navigate_unless_requested_since(
    const url::Url& url, Mark since, Deferred kind, std::function<void()> carried_out) {
  if (!is_open()) return fail(std::string(kWindowNotOpenText));
  // Decided on the main thread, where requests are carried out in the order
  // they reach it: one that got there first has been counted by now, and
  // one that gets there later is carried out after this, so it stays.
  on_main([address = url.to_string(), since, kind,
           carried_out = std::move(carried_out)](WebViewWindow& w) {
    if (deferred_navigation_yields(kind, since, w.mark(), w.last_asked_)) return;
    w.load(address, kind == Deferred::Asked);
    if (carried_out) carried_out();
  });
  return Unit{};
}

void WebViewWindow::focus() {
  on_main([](WebViewWindow& w) {
    gtk_window_deiconify(w.window_);
    gtk_widget_show(GTK_WIDGET(w.window_));
    gtk_window_present(w.window_);
  });
}

void WebViewWindow::set_zoom(double factor) {
  on_main([factor](WebViewWindow& w) { webkit_web_view_set_zoom_level(w.view_, factor); });
}

std::string WebViewWindow::current_address() const {
  std::lock_guard g(mu_);
  if (lost_ && !asked_.empty()) return asked_;
  return address_;
}

void WebViewWindow::set_address(std::string address) {
  // The view names no address at times it shows one all the same: once its
  // web process is gone, and while the engine starts loads asked in a row
  // as one. The page shown is still the one named last.
  if (address.empty()) return;
  std::lock_guard g(mu_);
  address_ = std::move(address);
}

void WebViewWindow::show_page_stopped() {
  on_main([](WebViewWindow& w) {
    if (!w.stopped_) {
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
      gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
      gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
      GtkWidget* title = gtk_label_new(nullptr);
      gtk_label_set_markup(GTK_LABEL(title), "<span size=\"x-large\" weight=\"bold\">This page stopped.</span>");
      GtkWidget* text = gtk_label_new(
          "It ended twice in a short time, so it was not loaded again on its own.");
      gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
      gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
      gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
      GtkWidget* button = gtk_button_new_with_mnemonic("_Load the page again");
      gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
      g_signal_connect(button, "clicked", G_CALLBACK(reload_clicked_cb), &w);
      GtkWidget* hint = gtk_label_new("Ctrl+R does the same.");
      gtk_style_context_add_class(gtk_widget_get_style_context(hint), GTK_STYLE_CLASS_DIM_LABEL);
      for (GtkWidget* child : {title, text, button, hint}) gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
      w.stopped_ = box;
      w.stopped_button_ = button;
      gtk_stack_add_named(GTK_STACK(w.stack_), box, "stopped");
      gtk_widget_show_all(box);
    }
    gtk_stack_set_visible_child(GTK_STACK(w.stack_), w.stopped_);
    // The button takes the keyboard: Enter loads the page again.
    gtk_widget_grab_focus(w.stopped_button_);
  });
}

void WebViewWindow::show_web_view() {
  if (stack_ && stopped_ &&
      gtk_stack_get_visible_child(GTK_STACK(stack_)) == stopped_) {
    gtk_stack_set_visible_child(GTK_STACK(stack_), GTK_WIDGET(view_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
}

void WebViewWindow::reload_clicked_cb(void*, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  if (self->hooks_.on_reload_asked) self->hooks_.on_reload_asked();
}

void WebViewWindow::uri_changed_cb(WebKitWebView* view, void*, void* data) {
  // Also when the page changes its own address (its route) without a load.
  auto* self = static_cast<WebViewWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  self->set_address(uri ? uri : "");
  // Named while nothing loads, the address is where the page is now: moved
  // within its document, by itself or by another route asked of it, which
  // the engine carries out with no load to say so. No page is on its way.
  if (uri && *uri && !webkit_web_view_is_loading(view)) {
    std::lock_guard g(self->mu_);
    if (!self->lost_) self->asked_.clear();
  }
}

void WebViewWindow::emit(std::string_view event, std::string json) {
  if (!bridge_) return;
  on_main([event = std::string(event), json = std::move(json)](WebViewWindow& w) {
    w.bridge_->emit(w.view_, event, json);
  });
}

Result<Unit, std::string> WebViewWindow::run_with_native_webview(
    std::function<void(WebKitWebView*)> fn) {
  if (!is_open()) return fail(std::string(kWindowNotOpenText));
  on_main([fn = std::move(fn)](WebViewWindow& w) { fn(w.view_); });
  return Unit{};
}

Result<Unit, std::string> WebViewWindow::eval_script_in_window(std::string script) {
  return run_with_native_webview([script = std::move(script)](WebKitWebView* view) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void WebViewWindow::load_changed_cb(WebKitWebView* view, int event, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string address = uri ? uri : "";
  self->set_address(address);
  switch (static_cast<WebKitLoadEvent>(event)) {
    case WEBKIT_LOAD_STARTED: {
      {
        // A web process is at work again, on this page.
        std::lock_guard g(self->mu_);
        self->lost_ = false;
        self->asked_ = address;
      }
      self->load_failed_ = false;
      self->committed_.clear();
      self->loads_asked_at_start_ = self->loads_asked_;
      self->show_web_view();
      if (self->hooks_.on_page_load) self->hooks_.on_page_load(address, false);
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      self->set_asked("");
      self->committed_ = committed_document(view, address);
      // A new document: listeners of the old one hear nothing more.
      if (self->bridge_) self->bridge_->forget_listeners(view);
      self->shown_document_ = self->committed_;
      self->shown_whole_ = false;
      self->loads_asked_at_commit_ = self->loads_asked_;
      if (self->hooks_.on_shown_document) self->hooks_.on_shown_document(self->committed_);
      break;
    case WEBKIT_LOAD_FINISHED:
      // A load that failed (or was cancelled) ends here too, and so does the
      // engine's error page after a failure left to it; only a page that did
      // load counts as finished: one that committed a document. The view
      // names the address asked for as soon as it is asked, so the end of a
      // page that was still loading when the window was sent on can come
      // while it names the next address (which may never answer): what
      // finished is then the committed document, whose origin no script of
      // it can change.
      // The document on screen is whole only when nothing cut it short.
      if (!self->committed_.empty())
        self->shown_whole_ = !self->load_failed_ && self->loads_asked_ == self->loads_asked_at_commit_;
      if (self->hooks_.on_page_load && !self->load_failed_ && !self->committed_.empty() &&
          !shows_engine_error_page(view, address))
        self->hooks_.on_page_load(same_origin(address, self->committed_) ? address : self->committed_,
                                  true);
      self->load_failed_ = false;
      self->committed_.clear();
      break;
    default:
      break;
  }
}

int WebViewWindow::load_failed_cb(WebKitWebView*, int event, char* uri, void* error, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  auto* e = static_cast<GError*>(error);
  self->load_failed_ = true;
  {
    // That page is no longer on its way (a download, a failure, a newer load).
    std::lock_guard g(self->mu_);
    if (uri && self->asked_ == uri) self->asked_.clear();
  }
  LoadError failure = e ? load_error_of(*e) : LoadError{};
  failure.before_commit = static_cast<WebKitLoadEvent>(event) == WEBKIT_LOAD_STARTED;
  // Nothing was put up: the document on screen is the one before, whatever
  // the load's start said. Told before the failure is answered, so what the
  // answer sends the page finds it known.
  if (failure.before_commit && !self->shown_document_.empty() && self->hooks_.on_shown_document)
    self->hooks_.on_shown_document(self->shown_document_);
  // A newer load asked for since this one started. (By now the view names
  // the page it showed before this load, not the one it asked for.)
  failure.newer_load_asked = self->loads_asked_ != self->loads_asked_at_start_;
  // A failure the program answers itself gets no error page from the engine:
  // that page would come whenever the web process got to it, on top of
  // whatever the program had shown by then.
  bool answered = self->hooks_.on_load_failed && e &&
                  self->hooks_.on_load_failed(uri ? uri : "", failure);
  return answered ? TRUE : FALSE;
}

void WebViewWindow::web_process_terminated_cb(WebKitWebView*, int, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  // Whatever was loading went with the process and no load event follows.
  self->load_failed_ = false;
  {
    std::lock_guard g(self->mu_);
    self->lost_ = true;
  }
  // No document is on screen any more.
  self->shown_document_.clear();
  if (self->hooks_.on_web_process_gone) self->hooks_.on_web_process_gone();
}

void WebViewWindow::configure_webview(std::string_view app_name, std::string_view app_version,
                                      DecidePolicyHook decide) {
  if (!view_) return;
  if (WebKitSettings* settings = webkit_web_view_get_settings(view_))
    webkit_settings_set_user_agent_with_application_details(
        settings, std::string(app_name).c_str(), std::string(app_version).c_str());
  // Whatever handled navigations before (the engine's defaults aside) goes:
  // the program's policy is the only one.
  guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  while (gulong id = g_signal_handler_find(view_, G_SIGNAL_MATCH_ID, signal, 0, nullptr, nullptr,
                                           nullptr))
    g_signal_handler_disconnect(view_, id);
  decide_ = std::move(decide);
  // Load failures were hooked when the view was built, before this.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy_cb), this);
}

int WebViewWindow::decide_policy_cb(WebKitWebView*, void* decision_ptr, int type, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  // New windows come through "create"; responses the engine cannot show
  // become downloads: both keep the engine's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* decision = static_cast<WebKitPolicyDecision*>(decision_ptr);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // A redirect goes on with the load it belongs to; anything else is a new
  // load (a link, a script, a form), which cancels one under way.
  if (action && !webkit_navigation_action_is_redirect(action)) self->note_load_asked();
  if (!action || !self->decide_) return FALSE;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return FALSE;
  bool user_started =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  PolicyAnswer answer = self->decide_(std::string_view(uri), user_started);
  if (answer == PolicyAnswer::Default) return FALSE;
  if (answer == PolicyAnswer::Use)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void* WebViewWindow::create_cb(WebKitWebView*, void* action_ptr, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  auto* action = static_cast<WebKitNavigationAction*>(action_ptr);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && self->hooks_.on_new_window) self->hooks_.on_new_window(uri);
  return nullptr;  // never a second window
}

void WebViewWindow::active_cb(GtkWindow* window, void*, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  if (gtk_window_is_active(window) && self->hooks_.on_focused) self->hooks_.on_focused();
}

void WebViewWindow::destroy_cb(GtkWindow*, void* data) {
  auto* self = static_cast<WebViewWindow*>(data);
  {
    std::lock_guard g(self->mu_);
    self->open_ = false;
  }
  if (self->bridge_ && self->view_) self->bridge_->detach(self->view_);
  if (self->view_) g_signal_handlers_disconnect_by_data(self->view_, self);
  self->view_ = nullptr;
  self->window_ = nullptr;
  self->stack_ = nullptr;
  self->stopped_ = nullptr;
  self->stopped_button_ = nullptr;
  if (self->hooks_.on_destroyed) self->hooks_.on_destroyed();
}

}  // namespace mo::shell::platform
