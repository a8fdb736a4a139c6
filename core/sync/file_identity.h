// Who a file is, whatever its bytes or its name: the device and inode it
// lives on, and when it was made. A file moved or renamed within one file
// system, or edited in place, keeps it; a file saved anew (a new file
// renamed over it, as editors save) does not.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace mo::sync {

struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  // When the file was made, in nanoseconds; 0 where the file system does
  // not keep it.
  int64_t born = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The same file: the same device and inode, made at the same time where
// both times are known (an inode number freed and given to a new file is
// not the file it was).
bool same_file(const FileIdentity& a, const FileIdentity& b);

// Reads `name` in the open folder `dir` (the open file `dir` itself when
// `name` is empty) without following a link, as fstatat does, and when the
// file was made (0 where the file system does not say). False with errno
// set when it cannot be read.
bool stat_with_birth(int dir, const char* name, struct stat& st, int64_t& born);

// The time the file system stamps a file made now with, in nanoseconds: its
// coarse clock, so that a file made after this call is never stamped
// earlier.
int64_t file_system_now();

// When a file was made, for telling whether it came after a moment: its
// birth time, or, where the file system keeps none, when it last changed
// (never before it was made).
int64_t made_or_changed(const struct stat& st, int64_t born);

inline FileIdentity identity_of(const struct stat& st, int64_t born) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), born};
}

}  // namespace mo::sync
