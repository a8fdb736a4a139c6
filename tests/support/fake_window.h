// A window that records what is asked of it, for tests of the shell's logic
// without a display.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/app/local_page.h"
#include "shell/app/window_handle.h"

namespace mo::testing {

// Keeps the state of a window in memory and records each request made of it, with one mutex
// guarding everything but the label. Navigations and reloads advance a mark, which callers can
// take with mark() and later hand to navigate_unless_requested_since, so that a deferred
// navigation can give way to newer requests. Tests steer the window by closing it or making it
// refuse navigation, then read back copies of what was recorded.
class FakeWindow final : public shell::WindowHandle {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  // Returned by reference without the lock, because the label is not changed after construction.
  const std::string& label() const override { return label_; }
  bool is_open() const override {
    std::lock_guard g(mu_);
    return open_;
  }
  Result<Unit, std::string> navigate(const url::Url& url) override {
    std::lock_guard g(mu_);
    // Both checks come before any change, so a failed navigation leaves the mark, the address and
    // the recorded list as they were.
    if (!open_) return fail(std::string(shell::kWindowNotOpenText));
    if (refuse_navigation_) return fail(std::string("the web view refused the address"));
    // From asked 2 and loads 3, a navigation gives 3 and 4, and a reload after it gives 3 and 5.
    ++mark_.asked;
    ++mark_.loads;
    last_asked_ = url.to_string();
    lost_ = false;
    navigations_.push_back(url.to_string());
    address_ = url.to_string();
    return Unit{};
  }
  // A load, never a page asked.
  Result<Unit, std::string> reload() override {
    std::lock_guard g(mu_);
    if (!open_) return fail(std::string(shell::kWindowNotOpenText));
    ++mark_.loads;
    lost_ = false;
    ++reloads_;
    return Unit{};
  }
  Mark mark() const override {
    std::lock_guard g(mu_);
    return mark_;
  }
  Result<Unit, std::string> navigate_unless_requested_since(
      const url::Url& url, Mark since, Deferred kind,
      std::function<void()> carried_out = {}) override {
    {
      std::lock_guard g(mu_);
      if (!open_) return fail(std::string(shell::kWindowNotOpenText));
      if (refuse_navigation_) return fail(std::string("the web view refused the address"));
      // The decision and the updates below share one lock, so no other request can slip in
      // between. Yielding counts as success but records nothing and does not run carried_out.
      if (shell::deferred_navigation_yields(kind, since, mark_, last_asked_)) return Unit{};
      // Other kinds count as a load only, and last_asked_ keeps the page that was asked for
      // before.
      if (kind == Deferred::Asked) {
        ++mark_.asked;
        last_asked_ = url.to_string();
      }
      ++mark_.loads;
      lost_ = false;
      navigations_.push_back(url.to_string());
      address_ = url.to_string();
    }
    // Runs after the lock is released, so the callback may use this window; mu_ is not recursive
    // and would deadlock.
    if (carried_out) carried_out();
    return Unit{};
  }
  void focus() override {
    std::lock_guard g(mu_);
    ++focuses_;
  }
  void set_zoom(double factor) override {
    std::lock_guard g(mu_);
    zoom_ = factor;
  }
  double zoom() const {
    std::lock_guard g(mu_);
    return zoom_;
  }
  std::string current_address() const override {
    std::lock_guard g(mu_);
    return address_;
  }
  void show_page_stopped() override {
    std::lock_guard g(mu_);
    ++stopped_pages_;
  }
  void emit(std::string_view event, std::string json) override {
    std::lock_guard g(mu_);
    emitted_.emplace_back(std::string(event), std::move(json));
  }

  void close() {
    std::lock_guard g(mu_);
    // Nothing sets this back to true, so navigations and reloads fail from here on.
    open_ = false;
  }
  // The window stays open but no navigation request reaches its web view.
  void refuse_navigation() {
    std::lock_guard g(mu_);
    refuse_navigation_ = true;
  }
  // The web view's process is gone (until the next load).
  void lose_web_process() {
    std::lock_guard g(mu_);
    lost_ = true;
  }
  // The page changed the address shown without a load (its route).
  void page_changed_address(std::string address) {
    std::lock_guard g(mu_);
    // Neither the mark nor the recorded navigations change, so a deferred navigation does not see
    // this as a newer request.
    address_ = std::move(address);
  }
  int stopped_pages() const {
    std::lock_guard g(mu_);
    return stopped_pages_;
  }
  std::vector<std::string> navigations() const {
    std::lock_guard g(mu_);
    return navigations_;
  }
  int reloads() const {
    std::lock_guard g(mu_);
    return reloads_;
  }
  int focuses() const {
    std::lock_guard g(mu_);
    return focuses_;
  }
  std::vector<std::pair<std::string, std::string>> emitted() const {
    std::lock_guard g(mu_);
    return emitted_;
  }

 private:
  std::string label_;
  mutable std::mutex mu_;
  bool open_ = true;
  bool refuse_navigation_ = false;
  std::vector<std::string> navigations_;
  Mark mark_;
  std::string last_asked_;
  bool lost_ = false;
  int reloads_ = 0;
  int focuses_ = 0;
  int stopped_pages_ = 0;
  double zoom_ = 1.0;
  std::string address_;
  std::vector<std::pair<std::string, std::string>> emitted_;
};

}  // namespace mo::testing
