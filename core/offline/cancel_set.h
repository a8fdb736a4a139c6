// The papers whose save the user cancelled: filled by the cancel command,
// read by a running save before each step, cleared when the save's job ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace mo::offline {

class CancelSet {
 public:
  void insert(int64_t paper_id) {
    std::lock_guard g(mu_);
    ids_.insert(paper_id);
  }
  void erase(int64_t paper_id) {
    std::lock_guard g(mu_);
    ids_.erase(paper_id);
  }
  bool contains(int64_t paper_id) const {
    std::lock_guard g(mu_);
    return ids_.contains(paper_id);
  }

 private:
  mutable std::mutex mu_;
  std::set<int64_t> ids_;
};

}  // namespace mo::offline
