/*
 * Moves whole byte strings through raw descriptors and reports failure as an errno value or its
 * text. The two loops at the top do the transfers; the file-level functions open a descriptor,
 * hand it to a loop and let Fd close it when they return. Where cleanup follows a failure, errno
 * is copied first, since the cleanup call may overwrite it.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/base/crypto.h"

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

bool read_to_end(int fd, std::string& out, int& err, size_t limit) {
  char buf[65536];
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return true;
    got += static_cast<size_t>(n);
    // The block that passes the limit is dropped but earlier ones stay in `out`: with a limit of
    // 100000, a second full block makes 131072, and the call fails with 65536 bytes appended.
    if (got > limit) {
      err = EFBIG;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool read_whole_file(const char* path, std::string& out, int& err) {
  // Opened without waiting: a pipe with no writer would hold a blocking open
  // (and its reads) forever.
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd) {
    err = errno;
    // A socket cannot be opened at all; it is no file either.
    if (err == ENXIO && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    return false;
  }
  // The type is taken from the open descriptor, so it describes the very file that is read even if
  // the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
    return false;
  }
  return read_to_end(fd.get(), out, err);
}

Result<Unit, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += "." + crypto::random_hex(8) + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(tmp.string() + ": " + errno_text(errno));
  int err = 0;
  if (!write_all(fd.get(), bytes, err) || ::fsync(fd.get()) != 0) {
    // write_all sets `err` itself; a zero here means fsync failed and its code is still in errno.
    if (!err) err = errno;
    ::unlink(tmp.c_str());
    return fail(tmp.string() + ": " + errno_text(err));
  }
  fd = Fd();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(path.string() + ": " + errno_text(err));
  }
  return Unit{};
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace mo
