// Paths made unreadable for the calling thread as they are for a user
// without rights to them, also when the tests run as root: each path's
// mode is set to 000 (or the mode given: 0644 leaves a folder listable but
// not searchable), and the thread gives up its right to pass over
// permission bits (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) while the hold
// lasts. Both come back when it ends. Other threads keep their rights, so
// the work that must not read the paths has to run on this thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace mo::testing {

// The calling thread without the right to pass over permission bits while
// this lives; a thread that never had it is left as it is.
class WithoutFileRights {
 public:
  WithoutFileRights();
  ~WithoutFileRights();
  WithoutFileRights(const WithoutFileRights&) = delete;
  WithoutFileRights& operator=(const WithoutFileRights&) = delete;

 private:
  unsigned effective_[2] = {0, 0};
  bool dropped_ = false;
};

class Unreadable {
 public:
  explicit Unreadable(std::vector<std::filesystem::path> paths, mode_t mode = 0);
  ~Unreadable();
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;

 private:
  std::vector<std::pair<std::filesystem::path, mode_t>> modes_;
  std::optional<WithoutFileRights> rights_;
};

}  // namespace mo::testing
