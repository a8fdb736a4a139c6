// One request of a custom scheme, as the engine hands it over, and the reply
// that finishes it. Every request is finished exactly once: a request dropped
// unanswered answers 500, so the page never waits forever.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace mo::shell::platform {

struct SchemeReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};

class SchemeRequest {
 public:
  // Takes a reference of its own on the request.
  explicit SchemeRequest(WebKitURISchemeRequest* request);
  SchemeRequest(SchemeRequest&& o) noexcept : request_(std::exchange(o.request_, nullptr)) {}
  SchemeRequest& operator=(SchemeRequest&&) = delete;
  SchemeRequest(const SchemeRequest&) = delete;
  SchemeRequest& operator=(const SchemeRequest&) = delete;
  ~SchemeRequest();

  std::string uri() const;
  // The path as it arrived, still percent-encoded; "" when there is none.
  std::string path() const;
  std::string method() const;
  // A request header's value, as the engine set it.
  std::optional<std::string> header(const char* name) const;
  // The whole body, or nullopt when it is longer than `limit` or unreadable.
  std::optional<std::string> read_body(size_t limit) const;
  // The web view that made the request (not owned); null when unknown.
  WebKitWebView* web_view() const;

  // Main thread only. Later calls do nothing.
  void finish(SchemeReply reply);
  bool finished() const { return request_ == nullptr; }
  // Lets the request go without answering or touching it (only where the
  // engine can no longer be called: off the main thread after it ended).
  void abandon() { request_ = nullptr; }

 private:
  WebKitURISchemeRequest* request_;
};

}  // namespace mo::shell::platform
