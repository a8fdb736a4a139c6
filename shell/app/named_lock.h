// A value behind a mutex that carries a name. A holder that fails (throws)
// while holding it leaves it unusable: the next one to take it stops the
// program with the lock's name, instead of working on a half-changed value.
#pragma once

#include <mutex>
#include <string_view>
#include <utility>

namespace mo::shell {

[[noreturn]] void named_lock_unusable(std::string_view name);

template <class T>
class NamedLock {
 public:
  explicit NamedLock(std::string_view name, T initial = T{})
      : name_(name), value_(std::move(initial)) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Runs `f` on the value with the lock held. Keep `f` to a few reads and
  // writes: nothing may wait while holding a named lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(mu_);
    if (poisoned_) named_lock_unusable(name_);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  T get() {
    return with([](T& v) { return v; });
  }
  void set(T v) {
    with([&](T& cur) { cur = std::move(v); });
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace mo::shell
