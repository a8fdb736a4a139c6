// The shell's menu items seam, recorded: every call in order and each item's
// last state.
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "shell/app/shell_parts.h"

namespace mo::testing {

class RecordingMenus final : public shell::ShellMenus {
 public:
  void set_enabled(shell::MenuItem item, bool enabled) override {
    std::lock_guard g(mu_);
    calls_.emplace_back(item, enabled);
  }
  std::vector<std::pair<shell::MenuItem, bool>> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // The state the item was last set to; none before it was set.
  std::optional<bool> item(shell::MenuItem item) const {
    std::lock_guard g(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
      if (it->first == item) return it->second;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<shell::MenuItem, bool>> calls_;
};

}  // namespace mo::testing
