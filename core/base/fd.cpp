#include "core/base/fd.h"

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

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace mo
