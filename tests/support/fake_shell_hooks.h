// A recording stand-in for the shell's hooks: what was opened in the
// "browser", the dialogs shown, the Cancel item's states and the reloads. A
// scripted browser can act on each opened address on a thread of its own,
// as a real browser would, while the sign-in waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/session/shell_hooks.h"

namespace mo::testing {

struct ShownDialog {
  std::string title;
  std::string text;
  bool operator==(const ShownDialog&) const = default;
};

class FakeShellHooks final : public session::ShellHooks {
 public:
  using Browser = std::function<void(const std::string& url)>;

  // Joins the browser threads still running.
  ~FakeShellHooks() override;

  Result<Unit, std::string> open_externally(const std::string& url) override;
  void show_error_dialog(std::string_view title, std::string_view text) override;
  void set_cancel_google_enabled(bool enabled) override;
  void reload_main_window() override;

  // Runs `browser` with each opened address, on a new thread.
  void set_browser(Browser browser);
  // Opening fails with `text` from now on.
  void fail_opening(std::string text = "no browser");

  std::vector<std::string> opened() const;
  std::vector<ShownDialog> dialogs() const;
  std::vector<bool> cancel_item_states() const;
  int reloads() const;

  // Blocks (real time, up to `limit`) until `n` addresses were opened.
  bool wait_opened(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the browser threads started so far.
  void join_browsers();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Browser browser_;
  std::optional<std::string> open_error_;
  std::vector<std::string> opened_;
  std::vector<ShownDialog> dialogs_;
  std::vector<bool> cancel_states_;
  int reloads_ = 0;
  std::vector<std::thread> browsers_;
};

}  // namespace mo::testing
