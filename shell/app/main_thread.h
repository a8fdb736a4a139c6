// How work reaches the thread that owns the windows (the GTK main loop): the
// seam every task, command and callback goes through to touch a window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/base/result.h"
#include "core/base/runtime.h"

namespace mo::shell {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Whether the caller is the main thread itself.
  virtual bool on_main_thread() const = 0;
  // Queues `fn` to run on the main thread and returns at once. Once the main
  // loop is gone the work is dropped (never run on another thread).
  virtual void post(std::function<void()> fn) = 0;
};

// Why work handed to the main thread gave no result.
enum class MainCallError {
  OnMainThread,  // the caller is the main thread: waiting would wait on itself
  Dropped,       // the main loop is gone, or the caller was stopped
};

// Runs `fn` on the main thread and waits for its result. Refused at once on
// the main thread itself, where it could never finish; `fn` must not wait
// for anything the caller holds.
template <class F>
auto call_on_main(MainThread& main, F fn, std::stop_token stop = {})
    -> Result<std::invoke_result_t<F&>, MainCallError> {
  using T = std::invoke_result_t<F&>;
  if (main.on_main_thread()) return fail(MainCallError::OnMainThread);
  // Set once: with the value, or with nothing when the work is dropped
  // unrun (the guard's destructor).
  OneShot<std::optional<T>> cell;
  struct Guard {
    OneShot<std::optional<T>> cell;
    ~Guard() { cell.set(std::nullopt); }
  };
  // Made in place: a temporary Guard's destructor would settle the cell
  // with nothing before the work could run.
  std::shared_ptr<Guard> guard(new Guard{cell});
  main.post([guard, fn = std::move(fn)]() mutable { guard->cell.set(std::optional<T>(fn())); });
  guard.reset();
  std::optional<std::optional<T>> got = cell.wait(stop);
  if (!got || !*got) return fail(MainCallError::Dropped);
  return std::move(**got);
}

}  // namespace mo::shell
