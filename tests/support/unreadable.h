// Paths made unreadable for the calling thread as they are for a user
// without rights to them, also when the tests run as root: each path's
// mode is set to 000, and the thread gives up its right to pass over
// permission bits (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) while the hold
// lasts. Both come back when it ends. Other threads keep their rights, so
// the work that must not read the paths has to run on this thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace mo::testing {

class Unreadable {
 public:
  explicit Unreadable(std::vector<std::filesystem::path> paths);
  ~Unreadable();
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;

 private:
  std::vector<std::pair<std::filesystem::path, mode_t>> modes_;
  unsigned effective_[2] = {0, 0};
  bool dropped_ = false;
};

}  // namespace mo::testing
