/*
 * Wraps one WebKitGTK scheme request and sees that it gets its answer. The pointer doubles as the
 * state: while it is set the wrapper owns a reference and the getters ask the engine; once
 * finished, abandoned or moved from it is null, and they return fallback values. finish() hands
 * the reply over as a stream, and the destructor calls it with a 500 if the request is still open.
 */
#include "shell/platform/scheme_request.h"

#include <webkit2/webkit2.h>

#include "core/base/spare.h"

namespace mo::shell::platform {

// The answer may come long after the engine's callback has returned; this reference keeps the
// request alive until finish() drops it.
SchemeRequest::SchemeRequest(WebKitURISchemeRequest* request)
    : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

SchemeRequest::~SchemeRequest() {
  // This calls the engine, so a request that is still open must be destroyed on the main thread.
  if (request_) finish(SchemeReply{500, "text/plain", {}, {}});
}

std::string SchemeRequest::uri() const {
  const char* u = request_ ? webkit_uri_scheme_request_get_uri(request_) : nullptr;
  return u ? u : "";
}

std::string SchemeRequest::path() const {
  const char* p = request_ ? webkit_uri_scheme_request_get_path(request_) : nullptr;
  return p ? p : "";
}

std::string SchemeRequest::method() const {
  const char* m = request_ ? webkit_uri_scheme_request_get_http_method(request_) : nullptr;
  // An unknown method counts as GET, which the page bridge refuses, as it takes only POST.
  return m ? m : "GET";
}

std::optional<std::string> SchemeRequest::header(const char* name) const {
  if (!request_) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request_);
  if (!headers) return std::nullopt;
  const char* v = soup_message_headers_get_one(headers, name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> SchemeRequest::read_body(size_t limit) const {
  if (!request_) return std::nullopt;
  // The caller owns this stream, so every way out below has to release it.
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request_);
  if (!in) return std::string();  // no body at all
  std::string out;
  char buf[16384];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      g_clear_error(&error);
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending, so `out` never outgrows the limit. With a limit of 20000, a first
    // read of 16384 bytes fits and a second of 4000 (20384 in all) is refused; exactly 20000
    // passes.
    if (out.size() + static_cast<size_t>(n) > limit) {
      g_object_unref(in);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return out;
}

WebKitWebView* SchemeRequest::web_view() const {
  return request_ ? webkit_uri_scheme_request_get_web_view(request_) : nullptr;
}

void SchemeRequest::finish(SchemeReply reply) {
  if (!request_) return;
  // Emptied before anything else, so a later finish() or the destructor finds nothing to answer.
  // The local holds the reference until the last line.
  WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
  // The stream takes the body over as it is: a large reply is not copied.
  // Once the web view has read it, its buffer is kept for the next reply.
  auto* body = new std::string(std::move(reply.body));
  // The pointer is taken from the string on the heap, after the move: a short text lies inside the
  // string object itself, so its address changes with the object.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer held) {
        auto* text = static_cast<std::string*>(held);
        spare_text().give_back(std::move(*text));
        delete text;
      },
      body);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference on the bytes, which keeps the body alive until it has been
  // read.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  if (!reply.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appended, not replaced: two headers of the same name are both sent.
  for (const auto& [name, value] : reply.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

}  // namespace mo::shell::platform
