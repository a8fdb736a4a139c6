/*
 * Records every hook call under one mutex, so a test can read copies from its own thread while the
 * code under test runs. Each successful opening also starts a thread for the scripted browser, if
 * one is set, and wakes wait_opened. The destructor joins those threads, because destroying a
 * joinable std::thread ends the process.
 */
#include "support/fake_shell_hooks.h"

namespace mo::testing {

FakeShellHooks::~FakeShellHooks() { join_browsers(); }

Result<Unit, std::string> FakeShellHooks::open_externally(const std::string& url) {
  std::lock_guard g(mu_);
  // A failed opening is neither recorded nor signalled, so wait_opened does not count it.
  if (open_error_) return fail(*open_error_);
  opened_.push_back(url);
  // The thread owns copies of the browser and the address, so a later set_browser does not affect
  // it.
  if (browser_) browsers_.emplace_back([b = browser_, url] { b(url); });
  cv_.notify_all();
  return Unit{};
}

void FakeShellHooks::show_error_dialog(std::string_view title, std::string_view text) {
  std::lock_guard g(mu_);
  dialogs_.push_back({std::string(title), std::string(text)});
}

void FakeShellHooks::set_cancel_google_enabled(bool enabled) {
  std::lock_guard g(mu_);
  cancel_states_.push_back(enabled);
}

void FakeShellHooks::reload_main_window() {
  std::lock_guard g(mu_);
  ++reloads_;
}

void FakeShellHooks::set_browser(Browser browser) {
  std::lock_guard g(mu_);
  browser_ = std::move(browser);
}

void FakeShellHooks::fail_opening(std::string text) {
  std::lock_guard g(mu_);
  open_error_ = std::move(text);
}

std::vector<std::string> FakeShellHooks::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}

std::vector<ShownDialog> FakeShellHooks::dialogs() const {
  std::lock_guard g(mu_);
  return dialogs_;
}

std::vector<bool> FakeShellHooks::cancel_item_states() const {
  std::lock_guard g(mu_);
  return cancel_states_;
}

int FakeShellHooks::reloads() const {
  std::lock_guard g(mu_);
  return reloads_;
}

bool FakeShellHooks::wait_opened(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return opened_.size() >= n; });
}

void FakeShellHooks::join_browsers() {
  std::vector<std::thread> threads;
  {
    // Joined after the lock is gone: a browser that calls back into a hook needs mu_ to finish.
    std::lock_guard g(mu_);
    threads.swap(browsers_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace mo::testing
