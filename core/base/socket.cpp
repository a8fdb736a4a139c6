#include "core/base/socket.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace mo {

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it no wait could be ended early; running on would hang at exit.
  if (!fd_.valid()) {
    std::perror("[mo-desktop] eventfd");
    std::abort();
  }
}

void Waker::signal() {
  uint64_t one = 1;
  // Only a counter overflow can fail, and then the fd is readable anyway.
  while (::write(fd_.fd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Waker::drain() {
  uint64_t count = 0;
  while (::read(fd_.fd(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace mo
