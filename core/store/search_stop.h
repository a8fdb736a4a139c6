// What a running search looks at to know whether it should stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace mo::store {

// Whether a search should stop: it holds its turn among the searches of one
// caller, and stops once a newer one has begun (the caller's count of
// searches has moved on). A running search looks at it now and then and
// ends with SQLITE_INTERRUPT.
struct SearchStop {
  const std::atomic<uint64_t>* latest = nullptr;
  uint64_t turn = 0;
  bool requested() const {
    return latest != nullptr && latest->load(std::memory_order_relaxed) != turn;
  }
};

}  // namespace mo::store
