// File descriptors: an owner that closes on scope exit, a write that gets
// every byte out, and the system's text for an errno value.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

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
// by a signal; false with `err` set to the errno of the read that failed.
bool read_to_end(int fd, std::string& out, int& err);

// The whole file at `path` (links followed) into `out`; false with `err`
// set to the errno of the open or read that failed.
bool read_whole_file(const char* path, std::string& out, int& err);

// The system's text for an errno value ("No space left on device").
std::string errno_text(int err);

}  // namespace mo
