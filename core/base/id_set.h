// A set of 64-bit ids behind its own lock, held only for one insert,
// removal or test, so callers never hold it across other work.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace mo {

class IdSet {
 public:
  void insert(int64_t id) {
    std::lock_guard g(mu_);
    ids_.insert(id);
  }
  // True when the id was in the set.
  bool erase(int64_t id) {
    std::lock_guard g(mu_);
    return ids_.erase(id) > 0;
  }
  bool contains(int64_t id) const {
    std::lock_guard g(mu_);
    return ids_.contains(id);
  }
  bool empty() const {
    std::lock_guard g(mu_);
    return ids_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::set<int64_t> ids_;
};

}  // namespace mo
