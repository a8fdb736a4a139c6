// The turns of the library page's searches.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/store/search_stop.h"

namespace mo::offline {

// The searches of one caller (the library page, which searches again at
// every pause in typing and shows only the newest answer): each one takes
// the next turn, and one still running when a newer one begins stops at its
// next look and fails, so that it holds up nothing.
class SearchTurns {
 public:
  // The new search's turn; every older one is asked to stop.
  store::SearchStop next() {
    return {&latest_, latest_.fetch_add(1, std::memory_order_relaxed) + 1};
  }
  // The newest search's turn (0 before the first).
  uint64_t latest() const { return latest_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> latest_{0};
};

}  // namespace mo::offline
