// File descriptors: an owner that closes on scope exit, a write that gets
// every byte out, a file replaced whole or not at all, and the system's text
// for an errno value.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace mo {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes every byte, repeating short writes and writes cut by a signal;
// false with `err` set to the errno of the write that failed.
bool write_all(int fd, std::string_view bytes, int& err);

// Appends what `fd` holds from its position to its end, repeating reads cut
// by a signal; false with `err` set to the errno of the read that failed, or
// to EFBIG once more than `limit` bytes have come.
bool read_to_end(int fd, std::string& out, int& err, size_t limit = SIZE_MAX);

// The whole file at `path` (links followed) into `out`; false with `err`
// set to the errno of the open or read that failed. Only a regular file is
// read: anything else at that name (a pipe, a folder, a device, a socket)
// fails at once with EINVAL, never waited on.
bool read_whole_file(const char* path, std::string& out, int& err);

// Puts `bytes` at `path` whole or not at all: a new file beside it under a
// random name (O_EXCL, no link followed, `mode`), written and synced, then
// renamed over `path`. The error text names the file that failed.
Result<Unit, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode);

// The system's text for an errno value ("No space left on device").
std::string errno_text(int err);

}  // namespace mo
