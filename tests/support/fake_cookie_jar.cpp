/*
 * Keeps cookies in a vector under one mutex and answers the cookie setter's calls from it.
 * Listing, setting and removing first count the call, then pass through refuse_locked, which picks
 * the error, if there is one, before the vector is touched. The calls meant for the test itself,
 * such as put and find, skip that gate, so a test can fill and inspect the jar while the window is
 * closed or writes fail.
 */
#include "support/fake_cookie_jar.h"

#include <algorithm>

namespace mo::testing {

using session::PageCookie;

// The caller must hold mu_. The serving thread is checked first, so its error wins over a closed
// window, and neither refusal uses up the write allowance.
std::optional<std::string> FakeCookieJar::refuse_locked(bool write) {
  // The real jar would post to the serving thread and wait; on that thread
  // the wait could never end.
  if (serving_ && *serving_ == std::this_thread::get_id())
    return std::string(kCalledOnServingThread);
  if (!open_) return std::string(session::kWindowNotOpen);
  // With writes_left_ at 2, two writes pass and bring it to 0; it then stays there, so every later
  // write fails until the allowance is set again.
  if (write && writes_left_) {
    if (*writes_left_ == 0) return write_error_;
    --*writes_left_;
  }
  return std::nullopt;
}

Result<std::vector<PageCookie>, std::string> FakeCookieJar::list_cookies() {
  std::lock_guard g(mu_);
  ++list_calls_;
  if (auto e = refuse_locked(false)) return fail(std::move(*e));
  return cookies_;
}

Result<Unit, std::string> FakeCookieJar::set_cookie(const PageCookie& cookie) {
  std::lock_guard g(mu_);
  ++write_calls_;
  if (auto e = refuse_locked(true)) return fail(std::move(*e));
  // Name and path together identify a cookie: the same name under another path becomes a second
  // entry, while a match is replaced where it stands.
  auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const PageCookie& c) {
    return c.name == cookie.name && c.path == cookie.path;
  });
  if (it != cookies_.end()) {
    *it = cookie;
  } else {
    cookies_.push_back(cookie);
  }
  return Unit{};
}

Result<Unit, std::string> FakeCookieJar::remove_cookie(std::string_view name,
                                                       std::string_view path) {
  std::lock_guard g(mu_);
  ++write_calls_;
  if (auto e = refuse_locked(true)) return fail(std::move(*e));
  std::erase_if(cookies_, [&](const PageCookie& c) { return c.name == name && c.path == path; });
  return Unit{};
}

void FakeCookieJar::put(const std::string& name, const std::string& value) {
  PageCookie c;
  c.name = name;
  c.value = value;
  c.path.assign(1, '/');
  std::lock_guard g(mu_);
  // Unlike set_cookie, this moves a replaced cookie to the end of the list.
  std::erase_if(cookies_, [&](const PageCookie& o) { return o.name == name && o.path == "/"; });
  cookies_.push_back(std::move(c));
}

std::optional<PageCookie> FakeCookieJar::find(const std::string& name) const {
  std::lock_guard g(mu_);
  for (const auto& c : cookies_)
    if (c.name == name && c.path == "/") return c;
  return std::nullopt;
}

std::optional<std::string> FakeCookieJar::decoded(const std::string& name) const {
  // find locks mu_ itself, so it must not be held here: std::mutex cannot be locked twice by one
  // thread.
  auto c = find(name);
  if (!c) return std::nullopt;
  return session::decode_cookie_value(c->value);
}

std::vector<PageCookie> FakeCookieJar::all() const {
  std::lock_guard g(mu_);
  return cookies_;
}

void FakeCookieJar::clear() {
  std::lock_guard g(mu_);
  cookies_.clear();
}

void FakeCookieJar::set_window_open(bool open) {
  std::lock_guard g(mu_);
  open_ = open;
}

void FakeCookieJar::fail_writes_after(int n, std::string text) {
  std::lock_guard g(mu_);
  writes_left_ = n;
  write_error_ = std::move(text);
}

void FakeCookieJar::set_serving_thread(std::thread::id id) {
  std::lock_guard g(mu_);
  serving_ = id;
}

int FakeCookieJar::list_calls() const {
  std::lock_guard g(mu_);
  return list_calls_;
}

int FakeCookieJar::write_calls() const {
  std::lock_guard g(mu_);
  return write_calls_;
}

}  // namespace mo::testing
