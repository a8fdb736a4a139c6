// The one web engine context of the program: its website data (cookies and
// storage kept in a private folder), the custom schemes and the page bridge's
// user script. Nothing else makes a WebKitWebContext; every web view is made
// on this one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "shell/platform/scheme_request.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace mo::shell::platform {

using SchemeHandler = std::function<void(SchemeRequest)>;

struct WebEngineOptions {
  // Cookies, local storage and the engine's caches; made 0700. Empty: the
  // engine keeps nothing on disk.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Run in the top frame of every document before its own scripts.
  std::string_view document_start_script;
};

class WebEngine {
 public:
  // Main thread. A data folder that cannot be made private is an error.
  static Result<std::unique_ptr<WebEngine>, std::string> create(const WebEngineOptions& options);
  ~WebEngine();
  WebEngine(const WebEngine&) = delete;
  WebEngine& operator=(const WebEngine&) = delete;

  // Registers `scheme`, secure and CORS-enabled; the handler runs on the
  // main thread for each request and must finish it (now or later).
  void register_scheme(std::string_view scheme, SchemeHandler handler);

  WebKitWebContext* context() const { return context_; }
  WebKitUserContentManager* content_manager() const { return content_; }

 private:
  WebEngine() = default;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
};

}  // namespace mo::shell::platform
