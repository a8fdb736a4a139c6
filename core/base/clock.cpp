/*
 * Implements two time sources behind one blocking wait: one follows the system's clocks, the other
 * moves only on request. sleep_for and deadline_after rest on the virtual now_ms and wait_until,
 * so they work with either. ManualClock guards its state with mu_, which is separate from the
 * caller's lock and is not held while ready runs or the thread blocks.
 */
#include "core/base/clock.h"

#include <limits>
#include <thread>

namespace mo {

bool Clock::sleep_for(Millis d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  uint64_t deadline = deadline_after(d);
  // The mutex and condition variable are local and the predicate stays false, so only the deadline
  // or a stop request ends this wait.
  wait_until(lock, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

uint64_t Clock::deadline_after(Millis d) {
  uint64_t now = now_ms();
  if (d.count() <= 0) return now;
  uint64_t add = static_cast<uint64_t>(d.count());
  // Compares with the room left before adding, because an unsigned sum would wrap to a deadline in
  // the past and end the wait at once.
  if (add > std::numeric_limits<uint64_t>::max() - now) return std::numeric_limits<uint64_t>::max();
  return now + add;
}

SystemClock::SystemClock() : origin_(std::chrono::steady_clock::now()) {}

uint64_t SystemClock::now_ms() {
  auto d = std::chrono::steady_clock::now() - origin_;
  return static_cast<uint64_t>(std::chrono::duration_cast<Millis>(d).count());
}

int64_t SystemClock::unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             uint64_t deadline_ms, std::stop_token stop,
                             const std::function<bool()>& ready) {
  // Deadlines far in the future (u64 max means "no deadline") must not
  // overflow the steady_clock arithmetic: cap at roughly a century.
  constexpr uint64_t kCap = 100ull * 365 * 24 * 3600 * 1000;
  uint64_t now = now_ms();
  // A deadline already passed gives 0; plain unsigned subtraction would wrap to a huge wait.
  uint64_t rel = deadline_ms > now ? deadline_ms - now : 0;
  if (rel > kCap) rel = kCap;
  auto until = std::chrono::steady_clock::now() + Millis(static_cast<int64_t>(rel));
  return cv.wait_until(lock, stop, until, ready);
}

ManualClock::ManualClock(uint64_t start_ms, int64_t unix_start)
    : now_ms_(start_ms), unix_now_(unix_start) {}

uint64_t ManualClock::now_ms() {
  std::lock_guard g(mu_);
  return now_ms_;
}

int64_t ManualClock::unix_now() {
  std::lock_guard g(mu_);
  return unix_now_;
}

void ManualClock::advance(Millis d) {
  std::lock_guard g(mu_);
  if (d.count() <= 0) return;
  move_locked(static_cast<uint64_t>(d.count()));
}

// The caller must hold mu_. Two moves of 700 ms show the carry: the first adds no second and keeps
// 700, the second reaches 1400, adds one second and keeps 400.
void ManualClock::move_locked(uint64_t ms) {
  now_ms_ += ms;
  // Unix time follows in whole seconds of the accumulated milliseconds.
  unix_ms_carry_ += ms;
  unix_now_ += static_cast<int64_t>(unix_ms_carry_ / 1000);
  unix_ms_carry_ %= 1000;
}

// The carried milliseconds stay, so the next second may come after less than 1000 ms of movement.
void ManualClock::set_unix_now(int64_t t) {
  std::lock_guard g(mu_);
  unix_now_ = t;
}

void ManualClock::set_auto_advance(bool on) {
  std::lock_guard g(mu_);
  auto_advance_ = on;
}

int ManualClock::sleepers() {
  std::lock_guard g(mu_);
  return sleepers_;
}

// Polls in real time, since manual time may be standing still.
bool ManualClock::wait_for_sleepers(int n, std::chrono::milliseconds real_limit) {
  auto until = std::chrono::steady_clock::now() + real_limit;
  while (std::chrono::steady_clock::now() < until) {
    if (sleepers() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sleepers() >= n;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             uint64_t deadline_ms, std::stop_token stop,
                             const std::function<bool()>& ready) {
  // Manual time moves from another thread without touching the caller's
  // condition variable, so poll it in short real-time slices; the caller's
  // own notifications still wake the wait at once.
  bool finite = deadline_ms != std::numeric_limits<uint64_t>::max();
  {
    std::lock_guard g(mu_);
    // Waits without a deadline are not counted and do not auto-advance, as they have no time to
    // jump to.
    if (finite) ++sleepers_;
  }
  bool result = false;
  for (;;) {
    // Tested before the stop and the deadline, so a condition that already holds wins over both.
    if (ready()) {
      result = true;
      break;
    }
    if (stop.stop_requested()) break;
    {
      std::lock_guard g(mu_);
      if (now_ms_ >= deadline_ms) break;
      if (auto_advance_ && finite) {
        // The jump moves the time for all users of this clock; other waiters notice it at their
        // next slice.
        move_locked(deadline_ms - now_ms_);
        break;
      }
    }
    cv.wait_for(lock, stop, std::chrono::milliseconds(2), ready);
  }
  {
    std::lock_guard g(mu_);
    if (finite) --sleepers_;
  }
  if (!result) result = ready();
  return result;
}

std::shared_ptr<Clock> make_system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace mo
