// Reading what the main window shows in a smoke run: a script evaluated in
// the window's web view with its value brought back as text, a wait for an
// answer that passes a test, and the reload of the cookie page. Only the
// test-mock program has these (shell/smoke/script_eval_mock.cpp).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/mock/script_wait.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GObject GObject;

namespace mo::shell {

namespace platform {
class WebViewWindow;
}

// The script of reload_cookie_page_after: the same page again, in its phase "after".
inline constexpr std::string_view kCookieReloadScript =
    "history.replaceState(null, '', '?phase=after'); location.reload();";

// Runs `script` in the window and waits for WebKit to finish it: the value
// as JavaScriptCore's own string conversion writes it ("true", "undefined",
// strings unchanged), or the error text (WebKit's message when the script
// throws, "channel closed" when the evaluation was dropped, the window's
// text when it could not be handed to the main thread). No time limit of
// its own. Call it from a task thread, never the main thread.
Result<std::string, std::string> eval_js(platform::WebViewWindow& window, std::string_view script,
                                         std::stop_token stop = {});

// WebKit's completion callback of one eval_js evaluation (main thread).
void eval_js_reply_callback(GObject* source, GAsyncResult* result, void* user_data);

// mock::wait_for_script over eval_js in the window.
Result<std::string, std::string> wait_for_script(Clock& clock, platform::WebViewWindow& window,
                                                 std::string_view what, std::string_view script,
                                                 const mock::AnswerTest& test,
                                                 std::stop_token stop = {});

// Hands the cookie page's reload to the main thread and returns at once.
Result<Unit, std::string> reload_cookie_page_after(platform::WebViewWindow& window);

}  // namespace mo::shell
