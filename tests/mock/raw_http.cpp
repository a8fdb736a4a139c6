/*
 * Talks to a local server over a plain blocking socket and counts the process's threads through
 * /proc. An exchange connects, sends the request, then collects bytes until the peer closes, so a
 * server that keeps the connection open holds it until the receive timeout. Splitting the reply is
 * a separate step on the collected string.
 */
#include "mock/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace mo::mock::testing {

RawConnection::RawConnection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On failure fd_ stays -1, which connected() reports and the destructor skips.
  if (fd < 0) return;
  timeval guard{};
  guard.tv_sec = 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawConnection::read_to_end(bool* reset) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (reset) *reset = n < 0;
      return out;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

std::string raw_exchange(uint16_t port, std::string_view request) {
  RawConnection connection(port);
  if (!connection.connected()) return {};
  connection.send(request);
  return connection.read_to_end();
}

RawReply split_reply(const std::string& reply) {
  RawReply out;
  size_t line_end = reply.find("\r\n");
  if (line_end == std::string::npos) {
    out.status_line = reply;
    return out;
  }
  out.status_line = reply.substr(0, line_end);
  size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string::npos) {
    out.head = reply.substr(line_end + 2);
    return out;
  }
  // Adding 2 to `blank` keeps the last header's CRLF. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi",
  // line_end is 15 and blank 21, so head is the 6 bytes from 17 and body starts at 25. Without
  // headers both positions coincide and head is empty.
  out.head = reply.substr(line_end + 2, blank + 2 - (line_end + 2));
  out.body = reply.substr(blank + 4);
  return out;
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace mo::mock::testing

namespace mo::mock::testing {

size_t thread_count_settled(size_t n) {
  size_t now = thread_count();
  for (int i = 0; i < 5000 && now > n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = thread_count();
  }
  return now;
}

}  // namespace mo::mock::testing
