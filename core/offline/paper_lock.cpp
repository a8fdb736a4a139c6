/*
 * Keeps a set of held keys under one mutex, with one condition variable for all waiters. Taking a
 * key puts it in the set and hands out a guard that points back to the table; ending the guard
 * erases the key and wakes the waiters. The table must therefore outlive its guards.
 */
#include "core/offline/paper_lock.h"

#include <utility>

#include "core/offline/paths.h"

namespace mo::offline {

PaperLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}

PaperLocks::Guard& PaperLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = std::move(o.key_);
  }
  return *this;
}

PaperLocks::Guard::~Guard() { unlock(); }

void PaperLocks::Guard::unlock() {
  // Clearing the owner first makes a second unlock, or the destructor after one, do nothing.
  if (owner_) std::exchange(owner_, nullptr)->release(key_);
}

PaperLocks::Guard PaperLocks::lock(const std::string& key, std::stop_token stop) {
  std::unique_lock g(mu_);
  ++waiting_[key];
  // Gives the predicate's last value, so a free key is taken even if a stop was already requested.
  bool free = cv_.wait(g, stop, [&] { return !held_.contains(key); });
  if (--waiting_[key] == 0) waiting_.erase(key);
  if (!free) return Guard();
  held_.insert(key);
  return Guard(this, key);
}

PaperLocks::Guard PaperLocks::try_lock(const std::string& key) {
  std::lock_guard g(mu_);
  if (held_.contains(key)) return Guard();
  held_.insert(key);
  return Guard(this, key);
}

bool PaperLocks::is_locked(const std::string& key) {
  std::lock_guard g(mu_);
  return held_.contains(key);
}

size_t PaperLocks::waiters(const std::string& key) {
  std::lock_guard g(mu_);
  auto it = waiting_.find(key);
  return it == waiting_.end() ? 0 : it->second;
}

void PaperLocks::release(const std::string& key) {
  {
    std::lock_guard g(mu_);
    held_.erase(key);
  }
  // Waiters for different keys share the variable; waking just one might pick the wrong key's.
  cv_.notify_all();
}

PaperLocks& paper_locks() {
  static PaperLocks table;
  return table;
}

std::string paper_lock_key(const std::filesystem::path& offline_root, int64_t paper_id) {
  return bundle_dir(offline_root, paper_id).lexically_normal().string();
}

}  // namespace mo::offline
