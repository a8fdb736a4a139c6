// The program's side of the page bridge. A page's POST to
// "ipc://localhost/<command>" arrives here: the caller is the origin the
// engine set on the request and the web view that made it; that origin must
// be the one of the page the view shows, then the permission check, then the
// dispatcher. Events go the other way through a fixed function of the page
// bridge's script, called with the event's JSON as an argument.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "shell/acl/authority.h"
#include "shell/app/local_page.h"
#include "shell/app/main_thread.h"
#include "shell/commands/dispatch.h"
#include "shell/platform/scheme_request.h"

namespace mo::shell::platform {

// The page-side global and the function events are handed to (installed by
// bridge.js, which must use the same names).
inline constexpr std::string_view kBridgeGlobal = "__MO_BRIDGE__";
inline constexpr std::string_view kBridgeDeliver = "__MO_BRIDGE_DELIVER__";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
// Call bodies above this size are refused unread.
inline constexpr size_t kMaxCallBody = 16 * 1024 * 1024;

// The bridge script, compiled in from bridge.js.
extern const std::string_view kBridgeScript;

class PageBridge {
 public:
  PageBridge(std::shared_ptr<CommandAuthority> authority,
             std::shared_ptr<CommandDispatcher> dispatcher, std::shared_ptr<MainThread> main);

  // Web views whose calls are taken, with the labels the permission check
  // matches. Main thread.
  void attach(WebKitWebView* view, std::string window_label, std::string webview_label);
  void detach(WebKitWebView* view);
  // The view shows a new document: its listeners are gone.
  void forget_listeners(WebKitWebView* view);

  // The "ipc" scheme's handler. Main thread; never waits for a command.
  void handle(SchemeRequest request);

  // Calls the page's listeners of `event` that an allowed listen registered
  // in the current document, when the view shows one of the program's own
  // pages. Main thread.
  void emit(WebKitWebView* view, std::string_view event, const std::string& json);

  // Listeners registered for the view's current document (tests).
  size_t listener_count(WebKitWebView* view) const;

 private:
  struct View {
    std::string window_label;
    std::string webview_label;
    std::set<std::pair<std::string, int64_t>> listeners;  // (event, id)
  };
  void answer_listen(View& view, bool listen, const std::string& body, SchemeRequest& request,
                     bool show_answer, const std::string& origin);

  std::shared_ptr<CommandAuthority> authority_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::shared_ptr<MainThread> main_;
  std::map<WebKitWebView*, View> views_;
};

}  // namespace mo::shell::platform
