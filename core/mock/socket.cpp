/*
 * Sends bytes over a blocking socket and turns a failed call's errno into an IoError that can name
 * the operation and spot a receive time-out.
 */
#include "core/mock/socket.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mo::mock {

namespace {
std::string_view operation(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::Socket: return "socket";
    case IoError::Kind::Bind: return "bind";
    case IoError::Kind::Listen: return "listen";
    case IoError::Kind::Address: return "getsockname";
    case IoError::Kind::SocketOption: return "setsockopt";
    case IoError::Kind::Read: return "read";
    case IoError::Kind::Write: return "write";
    case IoError::Kind::WriteZero: return "write";
    case IoError::Kind::Thread: return "thread start";
  }
  return "socket";
}
}  // namespace

std::string IoError::display() const {
  if (kind == Kind::WriteZero) return "failed to write whole buffer";
  return fmt::format("{} failed: {}", operation(kind), std::strerror(code));
}

// A receive time-out on a blocking socket surfaces as EAGAIN or EWOULDBLOCK; the same code from a
// write does not count.
bool IoError::timed_out() const {
  return kind == Kind::Read && (code == EAGAIN || code == EWOULDBLOCK);
}

Result<Unit, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // Interrupted before any byte went out, so the same bytes are sent again.
      if (errno == EINTR) continue;
      return fail(IoError::os(IoError::Kind::Write, errno));
    }
    if (n == 0) return fail(IoError::write_zero());
    // If send takes 4 of 10 bytes, the next round offers the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

}  // namespace mo::mock
