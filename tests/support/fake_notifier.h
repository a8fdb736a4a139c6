// A desktop notifier that records the notices it is given, for the tests of
// the core's notices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/app/notice.h"

namespace mo::testing {

class RecordingNotifier final : public app::DesktopNotifier {
 public:
  void notify(const app::Notice& notice) override {
    {
      std::lock_guard g(mu_);
      notices_.push_back(notice);
    }
    cv_.notify_all();
  }
  std::vector<app::Notice> notices() const {
    std::lock_guard g(mu_);
    return notices_;
  }
  size_t count() const {
    std::lock_guard g(mu_);
    return notices_.size();
  }
  // Waits (in real time, up to `limit`) for at least `n` notices.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return notices_.size() >= n; });
  }
  void clear() {
    std::lock_guard g(mu_);
    notices_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<app::Notice> notices_;
};

}  // namespace mo::testing
