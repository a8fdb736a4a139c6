// Plain blocking sockets shared by our small loopback servers: an owning
// descriptor and a wake-up descriptor that lets another thread end a poll.
#pragma once

#include <utility>

namespace mo {

// Owns one file descriptor and closes it once.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// An eventfd that one thread signals to end another thread's poll. Signals
// add up until drained; a wake-up only says "look at your flags again".
class Waker {
 public:
  Waker();  // aborts when the kernel refuses an eventfd
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  int fd() const { return fd_.fd(); }
  void signal();
  void drain();

 private:
  Socket fd_;
};

}  // namespace mo
