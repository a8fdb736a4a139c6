/*
 * Reads, adds and deletes cookies in the web view's jar for callers on other threads. Each
 * operation gives on_main a closure that starts an asynchronous WebKit call; that call's callback
 * ends it through a Done, which fills the answer the calling thread waits for. Done carries a
 * cookie list even for adding and removing, which send an empty one and turn it into Unit.
 * Whatever must outlive the starting closure goes on the heap and travels as the callback's data
 * pointer.
 */
#include "shell/page_cookies.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/app/state.h"
#include "shell/platform/glib_main_thread.h"
#include "shell/platform/web_engine.h"
#include "shell/shell.h"

namespace mo::shell {

namespace {

using Done = std::function<void(Result<std::vector<session::PageCookie>, std::string>)>;

// Copies the message out, then frees the error through its own copy of the pointer, so the
// caller's pointer dangles from then on. A null error gives the fallback.
std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

// The caller owns the returned cookie. The age of -1 makes it a session cookie, which it stays
// when `expires` is empty.
SoupCookie* to_webview_cookie(const session::PageCookie& c, const std::string& domain) {
  SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), domain.c_str(),
                                       c.path.c_str(), -1);
  if (c.expires) {
    // GLib's dates end with the year 9999 and creation gives null beyond it, so a later expiry is
    // capped: 253402300800 becomes 253402300799.
    GDateTime* when = g_date_time_new_from_unix_utc(std::min(*c.expires, kLastExpiry));
    soup_cookie_set_expires(cookie, when);
    g_date_time_unref(when);
  }
  soup_cookie_set_secure(cookie, c.secure);
  soup_cookie_set_http_only(cookie, c.http_only);
  SoupSameSitePolicy policy = SOUP_SAME_SITE_POLICY_NONE;
  if (c.same_site == session::SameSite::Strict) policy = SOUP_SAME_SITE_POLICY_STRICT;
  if (c.same_site == session::SameSite::Lax) policy = SOUP_SAME_SITE_POLICY_LAX;
  soup_cookie_set_same_site_policy(cookie, policy);
  return cookie;
}

// A session cookie leaves `expires` empty, and a missing or empty path becomes "/", the same form
// remove_cookie compares with.
session::PageCookie from_webview_cookie(SoupCookie* cookie) {
  session::PageCookie c;
  c.name = soup_cookie_get_name(cookie);
  c.value = soup_cookie_get_value(cookie);
  const char* path = soup_cookie_get_path(cookie);
  c.path = path && *path ? path : "/";
  if (GDateTime* when = soup_cookie_get_expires(cookie)) c.expires = g_date_time_to_unix(when);
  c.secure = soup_cookie_get_secure(cookie);
  c.http_only = soup_cookie_get_http_only(cookie);
  SoupSameSitePolicy policy = soup_cookie_get_same_site_policy(cookie);
  c.same_site = (policy == SOUP_SAME_SITE_POLICY_STRICT || policy == SOUP_SAME_SITE_POLICY_LAX)
                    ? session::SameSite::Lax
                    : session::SameSite::None;
  return c;
}

class WebViewCookies final : public session::CookieSetter {
 public:
  // The site's address and host are copied here, but the shell is held by reference and must
  // outlive this object.
  explicit WebViewCookies(Shell& shell)
      : shell_(shell),
        site_(shell.environment.site_url.to_string()),
        domain_(shell.environment.site_url.host) {}

  Result<std::vector<session::PageCookie>, std::string> list_cookies() override {
    return on_main([this](WebKitCookieManager* jar, Done done) {
      // The C callback gets a single pointer, so `done` moves to the heap; the callback's
      // unique_ptr frees it on the error path too.
      auto* cb = new Done(std::move(done));
      webkit_cookie_manager_get_cookies(
          jar, site_.c_str(), nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            GList* list =
                webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &error);
            if (error) return (*done)(fail(error_text(error, "the cookies could not be read")));
            std::vector<session::PageCookie> cookies;
            for (GList* l = list; l; l = l->next)
              cookies.push_back(from_webview_cookie(static_cast<SoupCookie*>(l->data)));
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            (*done)(std::move(cookies));
          },
          cb);
    });
  }

  Result<Unit, std::string> set_cookie(const session::PageCookie& cookie) override {
    // The cookie is captured by value because this call can time out and return while the posted
    // work is still waiting to run.
    auto r = on_main([this, cookie](WebKitCookieManager* jar, Done done) {
      SoupCookie* c = to_webview_cookie(cookie, domain_);
      webkit_cookie_manager_add_cookie(jar, c, nullptr, finished_cb<webkit_cookie_manager_add_cookie_finish>,
                                       new std::pair<Done, std::string>(std::move(done), cookie.name));
      // The jar does not take the cookie over, so it is freed once the add has been started.
      soup_cookie_free(c);
    });
    if (!r) return fail(r.error());
    return Unit{};
  }

  Result<Unit, std::string> remove_cookie(std::string_view name, std::string_view path) override {
    // The jar removes a cookie given exactly as it holds it, so the site's
    // cookies are read and each one of that name and path handed back.
    auto r = on_main([this, name = std::string(name), path = std::string(path)](
                         WebKitCookieManager* jar, Done done) {
      // Shared by the listing and the deletions it starts. `pending` counts the callbacks still to
      // come; the one that brings it to 0 reports the outcome and then frees the object. With two
      // matching cookies it rises from 1 to 3, falls to 2 when the listing ends, then to 1 and 0.
      // With no match it goes straight to 0, so removing an absent cookie succeeds.
      struct Removal {
        Done done;
        std::string name;
        std::string path;
        int pending = 1;  // the listing itself
        std::optional<std::string> error;
        void finish_one() {
          if (--pending > 0) return;
          if (error) return done(fail(*error));
          done(std::vector<session::PageCookie>{});
        }
      };
      auto* removal = new Removal{std::move(done), name, path, 1, std::nullopt};
      webkit_cookie_manager_get_cookies(
          jar, site_.c_str(), nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* removal = static_cast<Removal*>(data);
            auto* jar = WEBKIT_COOKIE_MANAGER(source);
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_cookies_finish(jar, res, &error);
            // A failed listing gives no list, so the loop below is skipped and finish_one reports
            // this error.
            if (error) removal->error = fmt::format("cookie {}: {}", removal->name,
                                                    error_text(error, "refused"));
            for (GList* l = list; l; l = l->next) {
              auto* cookie = static_cast<SoupCookie*>(l->data);
              const char* p = soup_cookie_get_path(cookie);
              if (removal->name != soup_cookie_get_name(cookie) ||
                  removal->path != (p && *p ? p : "/"))
                continue;
              // Counted before the listing's own finish_one, so the total cannot reach 0 while
              // deletions are still being started.
              ++removal->pending;
              webkit_cookie_manager_delete_cookie(
                  jar, cookie, nullptr,
                  [](GObject* src, GAsyncResult* r, gpointer d) {
                    auto* removal = static_cast<Removal*>(d);
                    GError* e = nullptr;
                    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(src), r,
                                                                    &e) &&
                        e)
                      removal->error = fmt::format("cookie {}: {}", removal->name,
                                                   error_text(e, "refused"));
                    g_clear_error(&e);
                    removal->finish_one();
                    if (removal->pending == 0) delete removal;
                  },
                  removal);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            removal->finish_one();
            if (removal->pending == 0) delete removal;
          },
          removal);
    });
    if (!r) return fail(r.error());
    return Unit{};
  }

 private:
  // Add and delete: the error names the cookie, never its value.
  template <gboolean (*Finish)(WebKitCookieManager*, GAsyncResult*, GError**)>
  static void finished_cb(GObject* source, GAsyncResult* res, gpointer data) {
    // Takes back the pair set_cookie allocated, so it is freed on both ways out.
    std::unique_ptr<std::pair<Done, std::string>> pending(
        static_cast<std::pair<Done, std::string>*>(data));
    GError* error = nullptr;
    if (!Finish(WEBKIT_COOKIE_MANAGER(source), res, &error) && error)
      return pending->first(
          fail(fmt::format("cookie {}: {}", pending->second, error_text(error, "refused"))));
    g_clear_error(&error);
    pending->first(std::vector<session::PageCookie>{});
  }

  // Runs `start` on the main thread with the main web view's jar and waits
  // for what it reports through `done`.
  Result<std::vector<session::PageCookie>, std::string> on_main(
      std::function<void(WebKitCookieManager*, Done)> start) {
    MainThread& main = *shell_.main_thread;
    // Waiting here would block the very loop that has to run the posted work, so no answer could
    // come.
    if (main.on_main_thread())
      return fail(std::string("the cookie jar cannot be waited for on the main thread"));
    OneShot<Result<std::vector<session::PageCookie>, std::string>> answer;
    // `answer` is captured by value, so a callback that comes after the wait has ended does not
    // touch this call's stack.
    main.post([this, answer, start = std::move(start)] {
      Done done = [answer](Result<std::vector<session::PageCookie>, std::string> r) {
        answer.set(std::move(r));
      };
      // Checked when the work runs, not when it is posted, since the window may close in between.
      if (!shell_.app->window(kMainWindowLabel) || !shell_.engine)
        return done(fail(std::string(session::kWindowNotOpen)));
      start(webkit_web_context_get_cookie_manager(shell_.engine->context()), std::move(done));
    });
    auto clock = make_system_clock();
    // Only the waiting ends at the limit. The posted work is not cancelled, so a cookie may still
    // be set or removed after the caller was given an error.
    auto got = answer.wait({}, clock.get(), kCookieCallLimit);
    if (!got) return fail(std::string("the cookie jar did not answer"));
    return std::move(*got);
  }

  Shell& shell_;
  std::string site_;
  std::string domain_;
};

}  // namespace

std::shared_ptr<session::CookieSetter> make_page_cookies(Shell& shell) {
  return std::make_shared<WebViewCookies>(shell);
}

}  // namespace mo::shell
