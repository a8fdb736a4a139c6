// A top-level window holding one web view: the GTK side of WindowHandle.
// Requests from other threads are posted to the main loop and check there
// that the window still exists; everything the window owns (signal
// handlers, pending callbacks) ends when GTK destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app/load_error.h"
#include "shell/app/main_thread.h"
#include "shell/app/navigation.h"
#include "shell/app/window_handle.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace mo::shell::platform {

class WebEngine;
class PageBridge;

struct WebViewWindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string url;  // the first page
};

// Main-thread callbacks of the web view.
struct WebViewHooks {
  // A page load started (finished = false) or finished, with the address.
  // A load that failed, and the engine's error page, never count as
  // finished.
  std::function<void(const std::string& url, bool finished)> on_page_load;
  // The document on screen, at this address: one a load put up (the
  // address a load starts with can be another: the engine may start several
  // loads asked in a row as one), or the one still there after a load that
  // failed before it put any up.
  std::function<void(const std::string& url)> on_shown_document;
  // A load of the main frame failed: the address and the error, sorted by
  // the layer that raised it. True when the program answers the failure
  // itself: the engine then shows no error page, and no later handler runs.
  std::function<bool(const std::string& uri, const LoadError& error)> on_load_failed;
  // The window and its view exist, before the window is shown.
  std::function<void(GtkWindow*)> on_built;
  // The window was destroyed.
  std::function<void()> on_destroyed;
  // The page asked for a new window (the address it named); none is made.
  std::function<void(const std::string& uri)> on_new_window;
  // The window became the active one.
  std::function<void()> on_focused;
  // The web process that showed the page is gone (it crashed, was killed, or
  // the engine ended it): the view stays blank until something loads again.
  std::function<void()> on_web_process_gone;
  // The user asked the stopped page (show_page_stopped) to load the page again.
  std::function<void()> on_reload_asked;
};

// The web view's navigation requests, once configure_webview ran: the
// request's address (none when it has none) and whether the user started it
// (a gesture or a clicked link).
using DecidePolicyHook =
    std::function<PolicyAnswer(std::optional<std::string_view> uri, bool user_started)>;

class WebViewWindow final : public WindowHandle,
                            public std::enable_shared_from_this<WebViewWindow> {
 public:
  // Builds the window on the main thread, shows it and starts loading the
  // first page. The window belongs to `app` and lives until it is closed.
  static std::shared_ptr<WebViewWindow> create(GtkApplication* app, WebEngine& engine,
                                               std::shared_ptr<PageBridge> bridge,
                                               std::shared_ptr<MainThread> main,
                                               WebViewWindowSpec spec, WebViewHooks hooks);
  ~WebViewWindow() override;

  const std::string& label() const override { return spec_.label; }
  bool is_open() const override;
  Result<Unit, std::string> navigate(const url::Url& url) override;
  Result<Unit, std::string> reload() override;
  Mark mark() const override { return Mark{asked_count_.load(), load_count_.load()}; }
  Result<Unit, std::string> navigate_unless_requested_since(
      const url::Url& url, Mark since, Deferred kind,
      std::function<void()> carried_out = {}) override;
  void focus() override;
  void set_zoom(double factor) override;
  std::string current_address() const override;
  void show_page_stopped() override;
  void emit(std::string_view event, std::string json) override;

  // Hands `fn` to the main thread, where it runs with the window's web view
  // (valid during the call) if the window still exists by then; otherwise
  // `fn` is dropped unrun. An error only when the window is gone already.
  Result<Unit, std::string> run_with_native_webview(std::function<void(WebKitWebView*)> fn);
  // Runs `script` in the page shown, with no answer. Returns once the script
  // is handed to the main thread.
  Result<Unit, std::string> eval_script_in_window(std::string script);

  // Main thread, once: adds the program's name and version to the web
  // view's user agent, removes every "decide-policy" handler connected so
  // far and makes `decide` the only one.
  void configure_webview(std::string_view app_name, std::string_view app_version,
                         DecidePolicyHook decide);

  // Main thread only; null once destroyed.
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  WebViewWindow(std::shared_ptr<MainThread> main, std::shared_ptr<PageBridge> bridge,
                WebViewWindowSpec spec, WebViewHooks hooks);
  // Runs `fn` on the main thread while the window exists.
  void on_main(std::function<void(WebViewWindow&)> fn);
  void set_address(std::string address);
  static void load_changed_cb(WebKitWebView* view, int event, void* self);
  static void destroy_cb(GtkWindow* window, void* self);
  static void active_cb(GtkWindow* window, void* pspec, void* self);
  static void* create_cb(WebKitWebView* view, void* action, void* self);
  static int decide_policy_cb(WebKitWebView* view, void* decision, int type, void* self);
  static int load_failed_cb(WebKitWebView* view, int event, char* uri, void* error, void* self);
  static void web_process_terminated_cb(WebKitWebView* view, int reason, void* data);
  static void uri_changed_cb(WebKitWebView* view, void* pspec, void* data);
  static void reload_clicked_cb(void* button, void* data);
  // Main thread: a load of the web view is asked for (the program's or the
  // page's own), which cancels one still under way.
  void note_load_asked() { ++loads_asked_; }
  // Main thread: loads `address`; `asked`, as a page asked.
  void load(const std::string& address, bool asked);
  // Main thread: what a reload loads. The page the window shows, reloaded
  // by the engine (none), or, while a page is on its way to the view or the
  // web process is gone, current_address() loaded anew.
  std::optional<std::string> page_to_load_anew() const;
  // A page is on its way to the view (asked, or started by the page) and
  // not shown yet.
  void set_asked(std::string address);
  // Main thread: the web view in place of the stopped page.
  void show_web_view();

  std::shared_ptr<MainThread> main_;
  std::shared_ptr<PageBridge> bridge_;
  WebViewWindowSpec spec_;
  WebViewHooks hooks_;
  DecidePolicyHook decide_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Main thread: what the window shows, the web view or the stopped page
  // (made when first shown).
  GtkWidget* stack_ = nullptr;
  GtkWidget* stopped_ = nullptr;
  GtkWidget* stopped_button_ = nullptr;
  // Main thread: the load under way failed.
  bool load_failed_ = false;
  // Main thread: the address of the document the load under way committed
  // (empty until it has).
  std::string committed_;
  // Main thread: the address the document on screen was committed at (""
  // before the first), and whether it loaded whole: a load asked before it
  // had finished stops what it still had to fetch (its scripts, say), so
  // the page may stay blank, and only a load of its own mends it.
  std::string shown_document_;
  bool shown_whole_ = true;
  uint64_t loads_asked_at_commit_ = 0;
  // Main thread: loads asked for so far, and how many had been when the
  // load under way started.
  uint64_t loads_asked_ = 0;
  uint64_t loads_asked_at_start_ = 0;
  // Pages asked of the window so far, and loads it carried out so far
  // (written on the main thread only).
  std::atomic<uint64_t> asked_count_{0};
  std::atomic<uint64_t> load_count_{0};
  // Main thread: the address of the last page asked ("" before the first).
  std::string last_asked_;
  mutable std::mutex mu_;
  bool open_ = false;
  std::string address_;
  // The page on its way to the view, until its document commits, its load
  // fails or the page moves within its document ("" when none). After a
  // loss the view names the page it had committed; this is the one it was
  // going to.
  std::string asked_;
  // The web process is gone and nothing has started loading since.
  bool lost_ = false;
};

}  // namespace mo::shell::platform
