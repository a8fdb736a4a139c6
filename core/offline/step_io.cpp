/*
 * Reads regular files whole or up to a limit, and appends bytes to a file through an owned
 * descriptor. Both content readers share one loop, which checks the type on the descriptor it then
 * reads, so a path swapped in between cannot matter. Reads fail with an empty optional and no
 * cause, while opening and appending return the system's error text.
 */
#include "core/offline/step_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace mo::offline {

namespace {
std::string errno_text(int err) { return std::system_category().message(err); }

// Up to `limit` bytes from the start of a regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, size_t limit) {
  // O_NONBLOCK lets the open return at once on a pipe with no writer, so the type check below can
  // turn it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  char buf[65536];
  while (out.size() < limit) {
    // With a limit of 100000, a first read that fills the buffer takes 65536 bytes and the next
    // asks for 34464.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  return read_regular_file(path, std::numeric_limits<size_t>::max());
}

std::optional<std::string> read_file_head(const std::filesystem::path& path, size_t limit) {
  return read_regular_file(path, limit);
}

std::optional<uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

OfflineResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  AppendFile f;
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (f.fd_ < 0) return fail(OfflineError::io(errno_text(errno)));
  return f;
}

OfflineResult<Unit> AppendFile::append(std::string_view bytes) {
  if (fd_ < 0) return fail(OfflineError::io(errno_text(EBADF)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OfflineError::io(errno_text(errno)));
    }
    // A write may take only part of the bytes; if a later one fails, those already written stay in
    // the file.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

void AppendFile::close() {
  // Left at -1, so a second close or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace mo::offline
