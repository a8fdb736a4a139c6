// The main thread as GLib runs it: work is queued on the default main
// context as idle sources and runs in order on the thread that made this.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "shell/app/main_thread.h"

namespace mo::shell::platform {

class GlibMainThread final : public MainThread {
 public:
  // Made on the main thread, before the loop runs.
  GlibMainThread();
  ~GlibMainThread() override;
  bool on_main_thread() const override;
  void post(std::function<void()> fn) override;
  // From now on posted work is dropped (the loop is ending).
  void close();

 private:
  std::thread::id owner_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mo::shell::platform
