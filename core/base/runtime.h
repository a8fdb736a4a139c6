// The small runtime every background task runs on: wake-ups, watch and
// broadcast channels, one-shot results, a semaphore, a bounded blocking pool
// and a registry that stops and joins every long task at exit.
//
// Every blocking wait here can be ended early by a stop token, and every
// timed wait goes through a Clock so that tests drive time by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/clock.h"

namespace mo {

inline constexpr uint64_t kNoDeadline = std::numeric_limits<uint64_t>::max();

namespace detail {
// Waits on `cv` until ready, stop, or (with a clock) the deadline.
bool wait_with(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Clock* clock,
               uint64_t deadline_ms, std::stop_token stop, const std::function<bool()>& ready);
}  // namespace detail

// A wake-up that stores at most one pending permit; one waiter takes it.
class Notify {
 public:
  // Stores the permit (a second notify before a wait is absorbed) and wakes a waiter.
  void notify_one();
  // Takes the permit if one is stored.
  bool try_take();
  // Waits for a permit until `timeout` passes on `clock` or `stop` is
  // requested; true when the permit was taken.
  bool wait_for(Clock& clock, Millis timeout, std::stop_token stop = {});
  // Waits without a time limit; false only when stopped.
  bool wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// A watch channel: one latest value, receivers woken when it changes.
template <class T>
class Watch {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    T value;
    uint64_t version = 0;
    bool closed = false;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    // The current value; marks it seen.
    T borrow_and_update() {
      std::lock_guard g(st_->mu);
      seen_ = st_->version;
      return st_->value;
    }
    T get() const {
      std::lock_guard g(st_->mu);
      return st_->value;
    }
    bool has_changed() const {
      std::lock_guard g(st_->mu);
      return st_->version != seen_;
    }
    // Waits until the value changed since it was last seen. False on stop,
    // time-out or when the sender is gone.
    bool changed(std::stop_token stop, Clock* clock = nullptr, Millis timeout = Millis::max()) {
      std::unique_lock lock(st_->mu);
      uint64_t deadline = kNoDeadline;
      if (clock && timeout != Millis::max()) deadline = clock->deadline_after(timeout);
      bool ok = detail::wait_with(lock, st_->cv, clock, deadline, stop,
                                  [&] { return st_->version != seen_ || st_->closed; });
      return ok && st_->version != seen_;
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> st, uint64_t seen) : st_(std::move(st)), seen_(seen) {}
    std::shared_ptr<State> st_;
    uint64_t seen_ = 0;
  };

  explicit Watch(T initial) : st_(std::make_shared<State>(std::move(initial))) {}
  ~Watch() {
    if (!st_) return;
    {
      std::lock_guard g(st_->mu);
      st_->closed = true;
    }
    st_->cv.notify_all();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value and wakes every receiver.
  void send(T v) {
    {
      std::lock_guard g(st_->mu);
      st_->value = std::move(v);
      ++st_->version;
    }
    st_->cv.notify_all();
  }
  // Replaces the value only when it differs; wakes receivers only then.
  bool send_if_changed(T v) {
    {
      std::lock_guard g(st_->mu);
      if (st_->value == v) return false;
      st_->value = std::move(v);
      ++st_->version;
    }
    st_->cv.notify_all();
    return true;
  }
  T get() const {
    std::lock_guard g(st_->mu);
    return st_->value;
  }
  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard g(st_->mu);
    return Receiver(st_, st_->version);
  }

 private:
  std::shared_ptr<State> st_;
};

// Why a broadcast receive gave no record.
struct RecvError {
  enum class Kind { Lagged, Closed, Empty, Stopped };
  Kind kind;
  uint64_t missed = 0;  // for Lagged: records lost to the slow receiver
};

// A broadcast channel over a bounded ring. Senders never block: when the ring
// is full the oldest record is dropped. A receiver that fell behind is told
// how many records it missed, then resumes with the oldest one still held.
template <class T>
class Broadcast {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    size_t capacity;
    std::deque<T> ring;
    uint64_t head_seq = 0;  // sequence number of ring.front()
    uint64_t next_seq = 0;  // sequence number of the next record sent
    size_t receivers = 0;
    bool closed = false;
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
        next_ = o.next_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Next record without waiting: Empty when there is none yet.
    std::expected<T, RecvError> try_recv() {
      std::lock_guard g(st_->mu);
      return take_locked();
    }
    // Waits for the next record; Stopped on stop or time-out, Closed when the
    // sender is gone and everything was read.
    std::expected<T, RecvError> recv(std::stop_token stop, Clock* clock = nullptr,
                                     Millis timeout = Millis::max()) {
      std::unique_lock lock(st_->mu);
      uint64_t deadline = kNoDeadline;
      if (clock && timeout != Millis::max()) deadline = clock->deadline_after(timeout);
      detail::wait_with(lock, st_->cv, clock, deadline, stop,
                        [&] { return next_ < st_->next_seq || st_->closed; });
      auto r = take_locked();
      if (!r && r.error().kind == RecvError::Kind::Empty)
        return std::unexpected(RecvError{RecvError::Kind::Stopped});
      return r;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> st, uint64_t next) : st_(std::move(st)), next_(next) {}
    void release() {
      if (!st_) return;
      // Keep the state alive past the unlock: this may be its last owner.
      std::shared_ptr<State> st = std::move(st_);
      std::lock_guard g(st->mu);
      --st->receivers;
    }
    std::expected<T, RecvError> take_locked() {
      if (next_ < st_->head_seq) {
        uint64_t missed = st_->head_seq - next_;
        next_ = st_->head_seq;
        return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
      }
      if (next_ < st_->next_seq) {
        T v = st_->ring[static_cast<size_t>(next_ - st_->head_seq)];
        ++next_;
        return v;
      }
      if (st_->closed) return std::unexpected(RecvError{RecvError::Kind::Closed});
      return std::unexpected(RecvError{RecvError::Kind::Empty});
    }
    std::shared_ptr<State> st_;
    uint64_t next_ = 0;
  };

  explicit Broadcast(size_t capacity) : st_(std::make_shared<State>(capacity)) {}
  ~Broadcast() {
    {
      std::lock_guard g(st_->mu);
      st_->closed = true;
    }
    st_->cv.notify_all();
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sends to every current receiver; returns how many there are. With no
  // receiver the record is dropped, which is not an error.
  size_t send(T v) {
    size_t n;
    {
      std::lock_guard g(st_->mu);
      n = st_->receivers;
      if (n == 0) return 0;
      st_->ring.push_back(std::move(v));
      ++st_->next_seq;
      while (st_->ring.size() > st_->capacity) {
        st_->ring.pop_front();
        ++st_->head_seq;
      }
    }
    st_->cv.notify_all();
    return n;
  }

  // A receiver that sees records sent from now on.
  Receiver subscribe() {
    std::lock_guard g(st_->mu);
    ++st_->receivers;
    return Receiver(st_, st_->next_seq);
  }

  size_t receiver_count() const {
    std::lock_guard g(st_->mu);
    return st_->receivers;
  }
  size_t capacity() const { return st_->capacity; }

 private:
  std::shared_ptr<State> st_;
};

// A one-shot result: set once, awaited by one or more readers.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
  };

 public:
  OneShot() : st_(std::make_shared<State>()) {}
  // Copies share the cell.
  void set(T v) const {
    {
      std::lock_guard g(st_->mu);
      if (st_->value) return;
      st_->value.emplace(std::move(v));
    }
    st_->cv.notify_all();
  }
  bool ready() const {
    std::lock_guard g(st_->mu);
    return st_->value.has_value();
  }
  // Waits for the value; nullopt when stopped or timed out first.
  std::optional<T> wait(std::stop_token stop = {}, Clock* clock = nullptr,
                        Millis timeout = Millis::max()) const {
    std::unique_lock lock(st_->mu);
    uint64_t deadline = kNoDeadline;
    if (clock && timeout != Millis::max()) deadline = clock->deadline_after(timeout);
    detail::wait_with(lock, st_->cv, clock, deadline, stop, [&] { return st_->value.has_value(); });
    return st_->value;
  }

 private:
  std::shared_ptr<State> st_;
};

// A counting semaphore whose acquire can be stopped; permits are RAII.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : sem_(s) {}
    Semaphore* sem_ = nullptr;
  };

  explicit Semaphore(size_t permits) : available_(permits) {}
  // Waits for a permit; an empty Permit when stopped first.
  Permit acquire(std::stop_token stop = {});
  // A permit if one is free now.
  Permit try_acquire();
  size_t available();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t available_;
};

// A FIFO lock: waiters are served strictly in the order they asked.
class FifoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class FifoLock;
    explicit Guard(FifoLock* l) : lock_(l) {}
    FifoLock* lock_ = nullptr;
  };
  // Waits for its turn; an empty Guard when stopped first (the turn is given up).
  Guard lock(std::stop_token stop = {});
  // Test-hook point: a caller of lock() has its ticket and waits for its turn.
  static constexpr std::string_view kHookQueued = "fifo_lock.queued";

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::vector<uint64_t> abandoned_;
  void advance_locked();
};

// A fixed set of threads for short blocking work (database statements, file
// walks) handed over from threads that must not block, such as the GTK main
// thread. At most `queue_limit` jobs wait; submit blocks beyond that.
class BlockingPool {
 public:
  BlockingPool(size_t threads, size_t queue_limit = 1024);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false when the pool is shutting down.
  bool submit(std::function<void()> job);

  // Runs `f` on the pool and returns a cell that receives its result.
  template <class F>
  auto spawn(F f) -> OneShot<decltype(f())> {
    OneShot<decltype(f())> cell;
    submit([cell, f = std::move(f)]() mutable { cell.set(f()); });
    return cell;
  }

  // Stops taking work, finishes what is queued and joins the threads.
  void shutdown();

 private:
  void worker();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable space_cv_;
  std::deque<std::function<void()>> queue_;
  size_t queue_limit_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The handle of one long task: ask it to stop, see whether it ended.
class TaskHandle {
 public:
  TaskHandle() = default;
  void request_stop() const;
  bool finished() const;
  const std::string& name() const;
  explicit operator bool() const { return static_cast<bool>(st_); }

  struct State {
    std::string name;
    std::stop_source stop;
    std::atomic<bool> finished{false};
  };
  explicit TaskHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// Owns every long task (a jthread with a stop token). At exit, stop_all asks
// each to stop and joins them, so no thread outlives the program's end.
class TaskRegistry {
 public:
  TaskRegistry() = default;
  ~TaskRegistry();
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

  // Starts `fn` on its own thread, which the system shows under `name` (its
  // first 15 bytes). After stop_all has begun nothing starts and the
  // returned handle is empty.
  TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn);
  // Requests stop on every task and joins them all. Safe to call twice; a
  // task that calls it does not wait for itself.
  void stop_all();
  // Tasks started and not yet finished.
  size_t running();

 private:
  struct Entry {
    std::shared_ptr<TaskHandle::State> state;
    std::thread thread;
  };
  void reap_locked(std::vector<std::thread>& out);
  std::mutex mu_;
  std::list<Entry> tasks_;
  bool stopping_ = false;
};

}  // namespace mo
