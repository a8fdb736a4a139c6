#include "shell/smoke/script_eval.h"

#include <glib.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/runtime.h"
#include "shell/platform/web_view_window.h"

namespace mo::shell {

namespace {

using Answer = Result<std::string, std::string>;

// The sending end of one evaluation's reply: sends at most once, and a
// sender dropped without sending closes the channel (the waiting side then
// reads "channel closed").
class ReplySender {
 public:
  explicit ReplySender(OneShot<std::optional<Answer>> cell) : cell_(std::move(cell)) {}
  ~ReplySender() { cell_.set(std::nullopt); }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(Answer answer) { cell_.set(std::optional<Answer>(std::move(answer))); }

 private:
  OneShot<std::optional<Answer>> cell_;
};

// Handed to WebKit as the callback's user data; freed by the callback.
struct Completion {
  std::thread::id thread;
  std::unique_ptr<ReplySender> reply;
};

[[noreturn]] void fatal(const char* what) {
  log_line(what);
  std::abort();
}

// Main thread: starts the evaluation; WebKit answers through the callback.
void start_evaluation(WebKitWebView* view, const std::string& script,
                      std::unique_ptr<ReplySender> reply) {
  g_object_ref(view);
  GMainContext* context = g_main_context_ref(g_main_context_default());
  bool acquired = false;
  if (!g_main_context_is_owner(context)) {
    if (!g_main_context_acquire(context)) fatal("script evaluation off the main loop's thread");
    acquired = true;
  }
  auto* completion = new Completion{std::this_thread::get_id(), std::move(reply)};
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, eval_js_reply_callback,
                                      completion);
  if (acquired) g_main_context_release(context);
  g_main_context_unref(context);
  g_object_unref(view);
}

}  // namespace

void eval_js_reply_callback(GObject* source, GAsyncResult* result, void* user_data) {
  std::unique_ptr<Completion> completion(static_cast<Completion*>(user_data));
  if (completion->thread != std::this_thread::get_id())
    fatal("a script's answer arrived on another thread than the one that started it");
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  Answer answer;
  if (value) {
    char* text = jsc_value_to_string(value);
    answer = std::string(text ? text : "");
    g_free(text);
    g_object_unref(value);
  } else {
    answer = fail(std::string(error && error->message ? error->message : "the script failed"));
    if (error) g_error_free(error);
  }
  completion->reply->send(std::move(answer));
}

Answer eval_js(platform::WebViewWindow& window, std::string_view script, std::stop_token stop) {
  // The answer needs the main loop to run; waiting for it there would hang.
  if (g_main_context_is_owner(g_main_context_default()))
    return fail(std::string("a script cannot be awaited on the main thread"));
  OneShot<std::optional<Answer>> cell;
  auto reply = std::make_shared<std::unique_ptr<ReplySender>>(std::make_unique<ReplySender>(cell));
  auto delivered = window.run_with_native_webview(
      [script = std::string(script), reply](WebKitWebView* view) {
        start_evaluation(view, script, std::move(*reply));
      });
  // Dropped here unless the main thread holds the request; then the request's
  // own copy closes the channel when it is dropped unrun.
  reply.reset();
  if (!delivered) return fail(delivered.error());
  auto got = cell.wait(stop);
  if (!got || !*got) return fail(std::string("channel closed"));
  return std::move(**got);
}

Answer wait_for_script(Clock& clock, platform::WebViewWindow& window, std::string_view what,
                       std::string_view script, const mock::AnswerTest& test,
                       std::stop_token stop) {
  return mock::wait_for_script(
      clock, [&](std::string_view s) { return eval_js(window, s, stop); }, what, script, test,
      stop);
}

Result<Unit, std::string> reload_cookie_page_after(platform::WebViewWindow& window) {
  return window.eval_script_in_window(std::string(kCookieReloadScript));
}

}  // namespace mo::shell
