// Time source for pacing, time-outs, sleeps and time stamps: the system clock
// in the program, a manual clock in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace mo {

using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds of a monotonic clock since the clock object was made.
  virtual uint64_t now_ms() = 0;
  // Whole seconds since 1970-01-01 UTC; 0 when the system clock reads earlier.
  virtual int64_t unix_now() = 0;

  // The one blocking primitive every wait in the program goes through.
  // Called with `lock` held on the mutex that guards `ready`'s state; waits on
  // `cv` until `ready()` is true, the clock reaches `deadline_ms` (in now_ms
  // terms), or `stop` is requested. Returns ready() as last evaluated.
  // Whoever makes `ready` true must notify `cv` after changing the state.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          uint64_t deadline_ms, std::stop_token stop,
                          const std::function<bool()>& ready) = 0;

  // Sleeps `d`; returns false when `stop` ended the sleep early.
  bool sleep_for(Millis d, std::stop_token stop = {});

  // Deadline `d` from now, saturating instead of overflowing.
  uint64_t deadline_after(Millis d);
};

// The system clock: monotonic time from steady_clock, unix time from system_clock.
class SystemClock final : public Clock {
 public:
  SystemClock();
  uint64_t now_ms() override;
  int64_t unix_now() override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  uint64_t deadline_ms, std::stop_token stop,
                  const std::function<bool()>& ready) override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

// A clock that moves only when told to. Sleepers wake when advance() carries
// the time past their deadline. With auto_advance on, a sleep that would block
// with nothing else able to wake it instead jumps the time to its deadline,
// which keeps single-threaded retry tests short.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 0, int64_t unix_start = 1'700'000'000);

  uint64_t now_ms() override;
  int64_t unix_now() override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  uint64_t deadline_ms, std::stop_token stop,
                  const std::function<bool()>& ready) override;

  // Moves both the monotonic and the unix time forward.
  void advance(Millis d);
  void set_unix_now(int64_t t);
  void set_auto_advance(bool on);

  // Number of threads currently blocked in wait_until with a finite deadline.
  int sleepers();
  // Blocks (in real time, up to `real_limit`) until at least `n` threads sleep
  // on this clock. Returns whether they did.
  bool wait_for_sleepers(int n, std::chrono::milliseconds real_limit = std::chrono::seconds(10));

 private:
  void move_locked(uint64_t ms);

  std::mutex mu_;
  uint64_t now_ms_;
  int64_t unix_now_;
  uint64_t unix_ms_carry_ = 0;
  int sleepers_ = 0;
  bool auto_advance_ = false;
};

std::shared_ptr<Clock> make_system_clock();

}  // namespace mo
