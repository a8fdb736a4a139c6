// Large buffers kept for the next user to fill again.
//
// Memory the process already holds is far cheaper to fill than fresh pages
// from the kernel, which are zeroed and mapped one fault at a time (and, in
// a virtual machine, may first have to be backed by the host). Work that
// makes the same large buffers again and again, such as listing a library
// of 100,000 papers every time its page opens, keeps them between calls:
// each kind of buffer holds on to the largest one handed back.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace mo {

template <class Buffer>
class Spare {
 public:
  // Buffers larger than this are let go rather than kept.
  static constexpr size_t kMostBytes = size_t{256} << 20;

  // An empty buffer: the one kept, if any, with its capacity.
  Buffer take() {
    std::lock_guard g(mu_);
    Buffer b = std::exchange(kept_, Buffer());
    b.clear();
    return b;
  }

  // Keeps `b` for the next take when it holds more than the one kept.
  void give_back(Buffer&& b) {
    if (b.capacity() * sizeof(typename Buffer::value_type) > kMostBytes) return;
    std::lock_guard g(mu_);
    if (b.capacity() > kept_.capacity()) std::swap(kept_, b);
  }

  // What the kept buffer holds, in bytes.
  size_t kept_bytes() {
    std::lock_guard g(mu_);
    return kept_.capacity() * sizeof(typename Buffer::value_type);
  }

 private:
  std::mutex mu_;
  Buffer kept_;
};

// The text of large replies: written by the offline library's listings,
// handed back by whoever lets a reply go (the page bridge, once the web
// view has read it).
Spare<std::string>& spare_text();

}  // namespace mo
