#include "core/base/fd.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace mo {

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool read_to_end(int fd, std::string& out, int& err) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool read_whole_file(const char* path, std::string& out, int& err) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return false;
  }
  return read_to_end(fd.get(), out, err);
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace mo
