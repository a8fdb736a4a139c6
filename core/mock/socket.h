// Plain blocking sockets for the mock site: an owning descriptor, the input/
// output error of a connection, and writes that never raise SIGPIPE.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.h"

namespace mo::mock {

struct IoError {
  enum class Kind {
    Socket,        // creating a socket
    Bind,          // binding the listener
    Listen,        // listening
    Address,       // reading the bound address back
    SocketOption,  // setting a socket option
    Read,          // a failed read, the receive time-out included
    Write,         // a failed write
    WriteZero,     // a write that accepted no bytes
    Thread,        // starting a thread
  };
  Kind kind = Kind::Read;
  int code = 0;  // errno of the failed call; 0 for WriteZero

  static IoError os(Kind kind, int code) { return IoError{kind, code}; }
  static IoError write_zero() { return IoError{Kind::WriteZero, 0}; }
  // "{operation} failed: {system text}", or "failed to write whole buffer".
  std::string display() const;
  bool timed_out() const;
};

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

// Writes every byte, repeating partial writes and interrupted calls. A peer
// that went away is an error (EPIPE), never a signal.
Result<Unit, IoError> write_all(int fd, std::string_view bytes);

}  // namespace mo::mock
