/*
 * Implements blocking primitives, a job pool and a task registry on mutexes and condition
 * variables. State changes under the mutex, and waiters are notified after it is released. Pool
 * workers share one bounded queue and leave once stopping is set and the queue is empty. The
 * registry gives each task its own thread and shares a State with it and its handles, through
 * which stop requests go in and the finished flag comes out.
 */
#include "core/base/runtime.h"

#include <pthread.h>

#include <algorithm>

#include "core/base/test_hook.h"

namespace mo {

namespace detail {
// Without a clock the deadline is ignored and the wait has no time limit. The caller holds `lock`,
// and holds it again on return, so it can read the guarded state at once.
bool wait_with(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Clock* clock,
               uint64_t deadline_ms, std::stop_token stop, const std::function<bool()>& ready) {
  if (clock) return clock->wait_until(lock, cv, deadline_ms, stop, ready);
  return cv.wait(lock, stop, ready);
}
}  // namespace detail

// ---------------------------------------------------------------- Notify

void Notify::notify_one() {
  {
    std::lock_guard g(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool Notify::try_take() {
  std::lock_guard g(mu_);
  return std::exchange(permit_, false);
}

bool Notify::wait_for(Clock& clock, Millis timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  uint64_t deadline = clock.deadline_after(timeout);
  // The result is ignored because the permit itself decides: one stored just as time runs out is
  // still taken below.
  clock.wait_until(lock, cv_, deadline, stop, [&] { return permit_; });
  return std::exchange(permit_, false);
}

bool Notify::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [&] { return permit_; });
  return std::exchange(permit_, false);
}

// ---------------------------------------------------------------- Semaphore

void Semaphore::Permit::release() {
  // Empty after a release or a move, so a permit is given back once. The plain pointer means the
  // semaphore must outlive its permits.
  if (!sem_) return;
  {
    std::lock_guard g(sem_->mu_);
    ++sem_->available_;
  }
  sem_->cv_.notify_one();
  sem_ = nullptr;
}

Semaphore::Permit Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the condition's final value, so a free permit is granted even if stop was
  // already requested.
  if (!cv_.wait(lock, stop, [&] { return available_ > 0; })) return Permit();
  --available_;
  return Permit(this);
}

Semaphore::Permit Semaphore::try_acquire() {
  std::lock_guard g(mu_);
  if (available_ == 0) return Permit();
  --available_;
  return Permit(this);
}

size_t Semaphore::available() {
  std::lock_guard g(mu_);
  return available_;
}

// ---------------------------------------------------------------- FifoLock

void FifoLock::Guard::unlock() {
  if (!lock_) return;
  {
    std::lock_guard g(lock_->mu_);
    ++lock_->serving_;
    lock_->advance_locked();
  }
  // Each waiter looks for its own ticket, so all are woken; a single wake-up could reach one whose
  // turn has not come.
  lock_->cv_.notify_all();
  lock_ = nullptr;
}

// Needs mu_ held. With tickets 4 and 5 abandoned, unlocking 3 sets serving_ to 4, and the loop
// moves it on to 6.
void FifoLock::advance_locked() {
  // Skip the tickets of waiters that gave up.
  for (;;) {
    auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_);
    if (it == abandoned_.end()) break;
    abandoned_.erase(it);
    ++serving_;
  }
}

FifoLock::Guard FifoLock::lock(std::stop_token stop) {
  std::unique_lock lock(mu_);
  uint64_t ticket = next_ticket_++;
  // Runs with mu_ held, so a hook must not use this lock.
  test_hook(kHookQueued);
  if (!cv_.wait(lock, stop, [&] { return serving_ == ticket; })) {
    if (serving_ == ticket) {
      ++serving_;
    } else {
      // Tickets are served by number, so one given up must be remembered; otherwise serving_ would
      // reach it and stay there.
      abandoned_.push_back(ticket);
    }
    advance_locked();
    lock.unlock();
    cv_.notify_all();
    return Guard();
  }
  return Guard(this);
}

// ---------------------------------------------------------------- BlockingPool

BlockingPool::BlockingPool(size_t threads, size_t queue_limit)
    : queue_limit_(queue_limit == 0 ? 1 : queue_limit) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    // Also wakes on shutdown, so a submitter blocked by a full queue returns false instead of
    // waiting on.
    space_cv_.wait(lock, [&] { return stopping_ || queue_.size() < queue_limit_; });
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping; until then, jobs still queued are taken even after shutdown has
      // begun.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job has left the queue, so a blocked submitter may go on before it runs. The job itself
    // runs without mu_ and may take long.
    space_cv_.notify_one();
    job();
  }
}

void BlockingPool::shutdown() {
  {
    std::lock_guard g(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  space_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

// ---------------------------------------------------------------- tasks

void TaskHandle::request_stop() const {
  if (st_) st_->stop.request_stop();
}

bool TaskHandle::finished() const { return !st_ || st_->finished.load(); }

const std::string& TaskHandle::name() const {
  static const std::string empty;
  return st_ ? st_->name : empty;
}

TaskRegistry::~TaskRegistry() { stop_all(); }

// Needs mu_ held. Hands the ended threads to the caller, which joins them after unlocking.
void TaskRegistry::reap_locked(std::vector<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->state->finished.load()) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

TaskHandle TaskRegistry::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  auto st = std::make_shared<TaskHandle::State>();
  st->name = std::move(name);
  std::vector<std::thread> done;
  {
    // The thread is started and listed under one lock, so stop_all either finds the task or has
    // already made this call return an empty handle.
    std::lock_guard g(mu_);
    if (stopping_) return TaskHandle();
    reap_locked(done);
    Entry e;
    e.state = st;
    e.thread = std::thread([st, fn = std::move(fn)] {
      // Named after its task, as the system shows threads (15 bytes at most).
      ::pthread_setname_np(::pthread_self(), st->name.substr(0, 15).c_str());
      fn(st->stop.get_token());
      // Set last, so joining a task marked finished waits only for its thread to wind up.
      st->finished.store(true);
    });
    tasks_.push_back(std::move(e));
  }
  // Threads that already ended are joined outside the lock.
  for (auto& t : done)
    if (t.joinable()) t.join();
  return TaskHandle(st);
}

void TaskRegistry::stop_all() {
  std::list<Entry> all;
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    // Taking the whole list lets the joins run without mu_, so a task that is ending can still
    // call running() or spawn(). A second call finds the list empty.
    all.splice(all.end(), tasks_);
  }
  // All are asked before the first join, so tasks wind down side by side rather than one after
  // another.
  for (auto& e : all) e.state->stop.request_stop();
  for (auto& e : all) {
    if (!e.thread.joinable()) continue;
    if (e.thread.get_id() == std::this_thread::get_id()) {
      // A task asked for the shutdown itself; it ends when it returns.
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
}

size_t TaskRegistry::running() {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (auto& e : tasks_)
    if (!e.state->finished.load()) ++n;
  return n;
}

}  // namespace mo
