// An in-memory stand-in for the main window's cookie jar, with the failure
// modes of the real one: the window not open, a refused write, and a call
// made on the thread that serves the jar.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/session/cookies.h"

namespace mo::testing {

class FakeCookieJar final : public session::CookieSetter {
 public:
  Result<std::vector<session::PageCookie>, std::string> list_cookies() override;
  Result<Unit, std::string> set_cookie(const session::PageCookie& cookie) override;
  Result<Unit, std::string> remove_cookie(std::string_view name, std::string_view path) override;

  // Puts a cookie as the page would (value stored as given, path "/").
  void put(const std::string& name, const std::string& value);
  // The cookie with this name and path "/", if any.
  std::optional<session::PageCookie> find(const std::string& name) const;
  // Its value, percent-decoded; none when missing.
  std::optional<std::string> decoded(const std::string& name) const;
  std::vector<session::PageCookie> all() const;
  void clear();

  // While closed, every operation fails with "the window is not open".
  void set_window_open(bool open);
  // After `n` more successful writes (set or remove), writes fail with `text`.
  void fail_writes_after(int n, std::string text = "the web view refused the cookie");
  // Calls made on this thread fail at once instead of waiting for themselves.
  void set_serving_thread(std::thread::id id);

  int list_calls() const;
  int write_calls() const;

 private:
  std::optional<std::string> refuse_locked(bool write);
  mutable std::mutex mu_;
  std::vector<session::PageCookie> cookies_;
  bool open_ = true;
  std::optional<int> writes_left_;
  std::string write_error_;
  std::optional<std::thread::id> serving_;
  int list_calls_ = 0;
  int write_calls_ = 0;
};

// The text a call on the serving thread fails with.
inline constexpr std::string_view kCalledOnServingThread =
    "called on the thread that serves the cookie jar";

}  // namespace mo::testing
