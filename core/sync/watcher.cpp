/*
 * Passes watcher signals from one thread to another through an unbounded queue. Sender and
 * receiver share one state by shared_ptr, so either end may be destroyed first; its mutex guards
 * the queue and both flags. Closing the sender still lets queued signals be read, while releasing
 * the receiver discards them and makes later sends return false.
 */
#include "core/sync/watcher.h"

#include <condition_variable>
#include <mutex>

#include "core/base/runtime.h"

namespace mo::sync {

namespace detail {
struct WatchSignalState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<WatchSignal> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

WatchSignal WatchSignal::folder_gone() {
  WatchSignal s;
  s.kind = Kind::FolderGone;
  return s;
}

WatchSignal WatchSignal::failed(std::string text) {
  WatchSignal s;
  s.kind = Kind::Failed;
  s.text = std::move(text);
  return s;
}

std::pair<WatchSignalSender, WatchSignalReceiver> make_watch_signal_channel() {
  auto st = std::make_shared<detail::WatchSignalState>();
  return {WatchSignalSender(st), WatchSignalReceiver(st)};
}

// ---------------------------------------------------------------- sender

WatchSignalSender& WatchSignalSender::operator=(WatchSignalSender&& o) noexcept {
  if (this != &o) {
    close();
    st_ = std::move(o.st_);
  }
  return *this;
}

WatchSignalSender::~WatchSignalSender() { close(); }

void WatchSignalSender::close() {
  if (!st_) return;
  {
    std::lock_guard g(st_->mu);
    // Set under the mutex so that a receiver between checking its condition and going to sleep
    // cannot miss the notify that follows.
    st_->sender_gone = true;
  }
  st_->cv.notify_all();
  st_.reset();
}

bool WatchSignalSender::send(WatchSignal s) {
  if (!st_) return false;
  {
    std::lock_guard g(st_->mu);
    if (st_->receiver_gone) return false;
    st_->queue.push_back(std::move(s));
  }
  st_->cv.notify_all();
  return true;
}

// ---------------------------------------------------------------- receiver

WatchSignalReceiver& WatchSignalReceiver::operator=(WatchSignalReceiver&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

WatchSignalReceiver::~WatchSignalReceiver() { release(); }

void WatchSignalReceiver::release() {
  if (!st_) return;
  {
    std::lock_guard g(st_->mu);
    st_->receiver_gone = true;
    // Nothing can read these signals any more; no notify follows, since a sender never waits on
    // the queue.
    st_->queue.clear();
  }
  st_.reset();
}

std::optional<WatchSignal> WatchSignalReceiver::recv(std::stop_token stop, Clock* clock,
                                                     Millis timeout) {
  if (!st_) return std::nullopt;
  std::unique_lock lock(st_->mu);
  // Without a clock, or with the default timeout, the wait keeps this value and has no deadline.
  uint64_t deadline = kNoDeadline;
  if (clock && timeout != Millis::max()) deadline = clock->deadline_after(timeout);
  mo::detail::wait_with(lock, st_->cv, clock, deadline, stop,
                        [&] { return !st_->queue.empty() || st_->sender_gone; });
  // The queue decides, not the reason the wait ended: a signal already queued is returned even
  // after a stop, timeout or close.
  if (st_->queue.empty()) return std::nullopt;
  WatchSignal s = std::move(st_->queue.front());
  st_->queue.pop_front();
  return s;
}

std::optional<WatchSignal> WatchSignalReceiver::try_recv() {
  if (!st_) return std::nullopt;
  std::lock_guard g(st_->mu);
  if (st_->queue.empty()) return std::nullopt;
  WatchSignal s = std::move(st_->queue.front());
  st_->queue.pop_front();
  return s;
}

bool WatchSignalReceiver::closed() const {
  if (!st_) return true;
  std::lock_guard g(st_->mu);
  // After one send and a close this stays false until that signal is read.
  return st_->sender_gone && st_->queue.empty();
}

}  // namespace mo::sync
