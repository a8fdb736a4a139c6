/*
 * Takes file access from the calling thread and gives it back. Unreadable saves and changes the
 * modes while the thread still has its rights, then drops them through WithoutFileRights; its
 * destructor undoes both in reverse.
 */
#include "support/unreadable.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace mo::testing {

namespace {

struct Caps {
  // Pid 0 means the calling thread; version 3 spreads the capability bits over two data elements.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

bool read_caps(Caps& c) { return ::syscall(SYS_capget, &c.header, c.data) == 0; }
bool write_caps(Caps& c) { return ::syscall(SYS_capset, &c.header, c.data) == 0; }

constexpr unsigned kPassOver = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

WithoutFileRights::WithoutFileRights() {
  Caps caps;
  if (!read_caps(caps)) throw std::runtime_error("capget failed");
  effective_[0] = caps.data[0].effective;
  effective_[1] = caps.data[1].effective;
  if ((caps.data[0].effective & kPassOver) == 0) return;
  // Only the effective set loses the bits; they stay permitted, so the destructor can raise them
  // again.
  caps.data[0].effective &= ~kPassOver;
  if (!write_caps(caps)) throw std::runtime_error("capset failed");
  dropped_ = true;
}

WithoutFileRights::~WithoutFileRights() {
  if (!dropped_) return;
  Caps caps;
  if (read_caps(caps)) {
    caps.data[0].effective = effective_[0];
    caps.data[1].effective = effective_[1];
    write_caps(caps);
  }
}

Unreadable::Unreadable(std::vector<std::filesystem::path> paths, mode_t mode) {
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("no such path: " + p.string());
    modes_.emplace_back(p, st.st_mode & 07777);
    ::chmod(p.c_str(), mode);
  }
  rights_.emplace();
}

Unreadable::~Unreadable() {
  // Rights first: a path inside a folder set to 000 could not be reached without them.
  rights_.reset();
  for (const auto& [p, mode] : modes_) ::chmod(p.c_str(), mode);
}

}  // namespace mo::testing
