// One save of a paper at a time: the lock a save holds for its whole run, so
// that the job runner and the folder mirror never write into the same bundle
// at once, and that removing or cancelling a paper waits for before it cleans up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

namespace mo::offline {

class PaperLocks {
 public:
  // Held while alive; an empty guard (false) holds nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    explicit operator bool() const { return owner_ != nullptr; }
    void unlock();

   private:
    friend class PaperLocks;
    Guard(PaperLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    PaperLocks* owner_ = nullptr;
    std::string key_;
  };

  // Waits until nobody holds `key`; an empty guard when `stop` came first.
  Guard lock(const std::string& key, std::stop_token stop = {});
  // The lock when it is free now, else an empty guard.
  Guard try_lock(const std::string& key);
  bool is_locked(const std::string& key);
  // How many callers wait in lock() for `key` now.
  size_t waiters(const std::string& key);

 private:
  void release(const std::string& key);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> held_;
  std::map<std::string, size_t> waiting_;
};

// The program's one table: every save, removal and cancel of a bundle folder
// goes through it, whichever task runs it.
PaperLocks& paper_locks();

// The key of a paper's lock: its bundle folder, so two libraries over
// different folders (tests) never wait on each other.
std::string paper_lock_key(const std::filesystem::path& offline_root, int64_t paper_id);

}  // namespace mo::offline
