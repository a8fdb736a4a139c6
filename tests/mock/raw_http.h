// A bare-socket HTTP client for the mock site tests: sends exact bytes and
// reads everything until the server closes, so the bytes on the wire can be
// checked without any client library in between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mo::mock::testing {

// A connected TCP socket to 127.0.0.1:port (closed on destruction). Reads
// give up after 10 s so a broken server fails the test instead of hanging it.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer is gone.
  bool send(std::string_view bytes);
  // Everything until the peer closes. `reset` tells whether the read ended in
  // an error (a reset or the 10 s guard) rather than an orderly close.
  std::string read_to_end(bool* reset = nullptr);

 private:
  int fd_ = -1;
};

// Sends `request` on a new connection and returns the whole reply.
std::string raw_exchange(uint16_t port, std::string_view request);

struct RawReply {
  std::string status_line;
  std::string head;  // the header lines, each ending in CRLF
  std::string body;
};
// Splits a reply at its first blank line.
RawReply split_reply(const std::string& reply);

// Threads of this process right now (entries of /proc/self/task).
size_t thread_count();
// The thread count once it has come down to `n`, or what it still is after
// 5 s: a joined thread leaves /proc/self/task a moment after the join returns.
size_t thread_count_settled(size_t n);

}  // namespace mo::mock::testing
