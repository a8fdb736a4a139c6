// Waiting in real time for an effect of another thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mo::testing {

// Polls `done` in real time for up to 10 s: for effects of other threads.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace mo::testing
