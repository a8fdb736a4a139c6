/*
 * Takes a page's command calls and sends events back to it. handle() puts a POST through a row of
 * checks (method, attached view, caller's origin, permission, body size), and the first that fails
 * finishes the request on the spot. Listen and unlisten are settled here against the view's own
 * set of listeners; other commands go to the dispatcher, and their answer is posted to the main
 * thread before it touches the request. emit() reads that same set to tell the page which ids to
 * call.
 */
#include "shell/platform/page_bridge.h"

#include <webkit2/webkit2.h>

#include "core/base/json.h"
#include "core/base/url.h"
#include "core/offline/paths.h"

namespace mo::shell::platform {

namespace {

// The JSON text of a plain-text rejection: the page's promise gets a string.
std::string json_text(std::string_view text) { return json::to_compact(json::OrderedJson(text)); }

// What the page's script does with an event: the arguments are values, never
// script text.
constexpr std::string_view kDeliverBody =
    "const deliver = window.__MO_BRIDGE_DELIVER__;\n"
    "if (typeof deliver === 'function') deliver(event, ids, payload);";

// An answer to a call whose origin passed the caller check. Only an origin
// holding a grant may read it.
SchemeReply answer(int status, std::string json, bool show, const std::string& origin) {
  SchemeReply r{status, "application/json", {{"Cache-Control", "no-store"}}, std::move(json)};
  // Without this header the engine keeps a cross-origin answer from the page's script, though
  // status and body are sent all the same.
  if (show) r.headers.emplace_back("Access-Control-Allow-Origin", origin);
  return r;
}

// A bare status: with no origin header, the page's script cannot tell one refusal from another.
SchemeReply refused(int status) { return SchemeReply{status, "text/plain", {}, {}}; }

// A request that is answered on the main thread. Should the main loop be gone
// by the time a command answers, the request is let go unanswered instead of
// being touched from the command's thread.
struct PendingRequest {
  PendingRequest(SchemeRequest r, std::shared_ptr<MainThread> m)
      : request(std::move(r)), main(std::move(m)) {}
  SchemeRequest request;
  std::shared_ptr<MainThread> main;
  ~PendingRequest() {
    // Runs when the last holder of the reply lets go. On the main thread an unfinished request is
    // left to SchemeRequest's own destructor, which answers 500.
    if (!request.finished() && !main->on_main_thread()) request.abandon();
  }
};

}  // namespace

PageBridge::PageBridge(std::shared_ptr<CommandAuthority> authority,
                       std::shared_ptr<CommandDispatcher> dispatcher,
                       std::shared_ptr<MainThread> main)
    : authority_(std::move(authority)), dispatcher_(std::move(dispatcher)), main_(std::move(main)) {}

void PageBridge::attach(WebKitWebView* view, std::string window_label, std::string webview_label) {
  // Attaching a view a second time replaces its labels and empties its listeners.
  views_[view] = View{std::move(window_label), std::move(webview_label), {}};
}

// The map's keys are bare pointers that hold no reference, so a view has to be detached before it
// is destroyed.
void PageBridge::detach(WebKitWebView* view) { views_.erase(view); }

void PageBridge::forget_listeners(WebKitWebView* view) {
  // The labels stay: the view may go on making calls from its next document.
  if (auto it = views_.find(view); it != views_.end()) it->second.listeners.clear();
}

size_t PageBridge::listener_count(WebKitWebView* view) const {
  auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.listeners.size();
}

void PageBridge::handle(SchemeRequest request) {
  if (request.method() != "POST") return request.finish(refused(405));
  WebKitWebView* web_view = request.web_view();
  auto vit = views_.find(web_view);
  // A view that was never attached, or is detached by now, has no labels to check a permission
  // against.
  if (!web_view || vit == views_.end()) return request.finish(refused(403));
  View& view = vit->second;

  const char* shown = webkit_web_view_get_uri(web_view);
  CallerCheck caller = check_caller(request.header("Origin"), shown ? shown : "");
  if (!caller.accepted) return request.finish(refused(403));
  PageOrigin origin = caller.local ? PageOrigin::local_page() : PageOrigin::remote(shown);
  // Worked out before the call itself is authorized, so that a page holding some grant can also
  // read why this call was refused.
  bool show = authority_->holds_any_grant(view.window_label, view.webview_label, origin);

  std::string path = request.path();
  // One leading slash goes, then the rest is decoded: "/plugin:event%7Clisten" becomes
  // "plugin:event|listen", the form kListenCommand is compared in.
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string name = offline::percent_decode(path);

  // The decoded name is what gets checked, and the same string is dispatched below, so the
  // permission and the command that runs cannot differ.
  auto granted = authority_->authorize_call(name, view.window_label, view.webview_label, origin);
  if (!granted)
    return request.finish(answer(400, json_text(granted.error().display()), show, caller.origin));

  // Read after the permission check, so a call that is not granted does not cost reading up to 16
  // MiB.
  auto body = request.read_body(kMaxCallBody);
  if (!body)
    return request.finish(
        answer(413, json_text("The call's arguments are too large."), show, caller.origin));

  if (name == kListenCommand || name == kUnlistenCommand)
    return answer_listen(view, name == kListenCommand, *body, request, show, caller.origin);

  // Looked for in the full address, since the path does not carry the query. Marked bodies are
  // copied into a byte vector; others are moved on as JSON text without being parsed here.
  bool bytes = request.uri().find("?payload=bytes") != std::string::npos;
  CommandCall call;
  call.name = name;
  call.args = bytes ? CallArgs::bytes(std::vector<uint8_t>(body->begin(), body->end()))
                    : CallArgs::json(std::move(*body));
  call.window_label = view.window_label;
  // `request` is empty from here on. It is shared because post() takes a std::function, which must
  // be copyable, while a SchemeRequest can only be moved.
  auto pending = std::make_shared<PendingRequest>(std::move(request), main_);
  // Captures the main thread and not `this`, so an answer that comes after the bridge is gone
  // still works.
  call.reply = CallReply([pending, main = main_, show, origin = caller.origin](CallAnswer a) {
    main->post([pending, show, origin, a = std::move(a)]() mutable {
      pending->request.finish(answer(a.ok ? 200 : 400, std::move(a.json), show, origin));
    });
  });
  if (!dispatcher_->dispatch_command(call)) {
    // Untouched: the call, and its reply, are still ours.
    call.reply.reject_text(command_not_found_text(name));
  }
}

void PageBridge::answer_listen(View& view, bool listen, const std::string& body,
                               SchemeRequest& request, bool show, const std::string& origin) {
  // An empty body, broken JSON and a value that is no object all leave event and id unset, and end
  // in the same 400 below.
  json::Reader reader(body.empty() ? std::string_view("{}") : std::string_view(body));
  auto args = reader.read_value(true);
  std::string event;
  std::optional<int64_t> id;
  if (args && args->is_object()) {
    if (auto e = args->find("event"); e != args->end() && e->is_string()) event = *e;
    // The page picks the id: it sends it as "handler", gets the same number back, and names it as
    // "eventId" to unlisten. A field of the wrong type counts as missing: 7 is taken, "7" and 7.5
    // are not.
    const char* id_key = listen ? "handler" : "eventId";
    if (auto i = args->find(id_key); i != args->end() && i->is_number_integer())
      id = i->get<int64_t>();
  }
  if (event.empty() || !id)
    return request.finish(
        answer(400, json_text(listen ? "A listener needs an event name and a handler id."
                                     : "Unlistening needs an event name and a listener id."),
               show, origin));
  if (listen) {
    // Being a set, it holds a pair once: listening twice to "tick" with handler 7 answers 7 both
    // times and leaves one listener.
    view.listeners.emplace(event, *id);
    return request.finish(answer(200, std::to_string(*id), show, origin));
  }
  // Both event and id must match. Erasing a pair that is not there changes nothing and still
  // answers null.
  view.listeners.erase({event, *id});
  request.finish(answer(200, "null", show, origin));
}

void PageBridge::emit(WebKitWebView* web_view, std::string_view event, const std::string& json) {
  auto vit = views_.find(web_view);
  if (vit == views_.end()) return;
  // Read anew for each event, as the view may have gone to another site since its listeners were
  // registered.
  const char* shown = webkit_web_view_get_uri(web_view);
  if (!is_local_page(shown ? shown : "")) return;

  std::string ids;
  // The set is sorted by event and then by id, so listeners 7 and 3 of one event give "[3,7]".
  for (const auto& [name, id] : vit->second.listeners) {
    if (name != event) continue;
    ids += (ids.empty() ? "[" : ",") + std::to_string(id);
  }
  if (ids.empty()) return;
  ids += "]";
  // A string_view need not end in a null character, which g_variant_new_string relies on.
  std::string event_text(event);
  GVariantBuilder args;
  // The keys become the names kDeliverBody uses, so the two must be changed together. All three
  // values go over as strings; ids and payload hold JSON text.
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event_text.c_str()));
  g_variant_builder_add(&args, "{sv}", "ids", g_variant_new_string(ids.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(json.c_str()));
  // Runs in the top frame's page world; an error there is the page's own.
  webkit_web_view_call_async_javascript_function(web_view, kDeliverBody.data(),
                                                 static_cast<gssize>(kDeliverBody.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace mo::shell::platform
