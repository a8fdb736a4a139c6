/*
 * Sets up the program's WebKitGTK context and connects custom schemes to C++ handlers. create()
 * builds in order: the website data, on disk or in memory, then the context that uses it, then the
 * content manager with the start script. register_scheme() gives the context a handler of its own,
 * and requests reach it through one C callback that wraps them in a SchemeRequest and stops
 * exceptions.
 */
#include "shell/platform/web_engine.h"

#include <webkit2/webkit2.h>

#include <exception>

#include "core/base/log.h"
#include "shell/app/private_folder.h"

namespace mo::shell::platform {

namespace {

// Nothing a handler throws may reach the engine, which would end the
// program: the request it held is answered 500 as it goes (SchemeRequest's
// destructor), and the program goes on.
void scheme_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  try {
    (*static_cast<SchemeHandler*>(data))(SchemeRequest(request));
  } catch (const std::exception& e) {
    logf("a {} request failed: {}", webkit_uri_scheme_request_get_scheme(request), e.what());
  } catch (...) {
    logf("a {} request failed", webkit_uri_scheme_request_get_scheme(request));
  }
}

// The context calls this when it drops the registration, so what a handler captured must stay
// usable until then.
void free_handler_cb(gpointer data) { delete static_cast<SchemeHandler*>(data); }

}  // namespace

Result<std::unique_ptr<WebEngine>, std::string> WebEngine::create(const WebEngineOptions& options) {
  std::unique_ptr<WebEngine> engine(new WebEngine());
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder the cache folder is not looked at either.
  if (options.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    // Both folders are made before the data manager, so the engine writes nothing until they are
    // private, and an early return leaves no engine object to release.
    MO_TRY(ensure_private_folder(options.data_dir));
    MO_TRY(ensure_private_folder(options.cache_dir));
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(),
                                           "base-cache-directory", options.cache_dir.c_str(),
                                           nullptr);
  }
  engine->context_ = webkit_web_context_new_with_website_data_manager(data);
  if (!options.data_dir.empty()) {
    // A data folder alone does not keep cookies: the engine holds them in memory until it is given
    // a file.
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    webkit_cookie_manager_set_persistent_storage(
        cookies, (options.data_dir / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  // The context has its own reference by now, and the cookie setup above was the last use of ours.
  g_object_unref(data);

  engine->content_ = webkit_user_content_manager_new();
  if (!options.document_start_script.empty()) {
    std::string source(options.document_start_script);
    // The two nulls are the allow and block lists: with neither, the script goes into pages of
    // every address, remote ones included, but not into frames inside them.
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(engine->content_, script);
    webkit_user_script_unref(script);
  }
  return engine;
}

WebEngine::~WebEngine() {
  // Either may be null, when create() gave up on a folder before making them.
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void WebEngine::register_scheme(std::string_view scheme, SchemeHandler handler) {
  std::string name(scheme);
  // The handler moves to the heap because the context calls it long after this function has
  // returned.
  webkit_web_context_register_uri_scheme(context_, name.c_str(), scheme_request_cb,
                                         new SchemeHandler(std::move(handler)), free_handler_cb);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure, so that https pages may call the scheme without it counting as mixed content;
  // CORS-enabled, so that pages of other origins can send requests and the reply's headers decide
  // who reads the answer.
  webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace mo::shell::platform
