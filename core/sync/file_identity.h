// Who a file is, whatever its bytes or its name: its inode, and when it was
// made. A file moved or renamed within one file system, or edited in place,
// keeps it, also when its disk comes back under another device number; a
// file saved anew (a new file renamed over it, as editors save) does not.
//
// Every read of a file's numbers and times for that goes through here, and
// so through the file system's view a test may put in place of the real
// one's: a disk whose device number changes when it comes back, one whose
// times are cut to whole seconds, a share whose clock lags or was set
// back, a sandbox that refuses statx.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mo::sync {

struct FileIdentity {
  uint64_t ino = 0;
  // When the file was made, in nanoseconds; 0 where the file system does
  // not keep it.
  int64_t born = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The same file: the same inode, made at the same time where both times
// are known (an inode number freed and given to a new file is not the file
// it was). Not the device: a disk plugged in again, a loop device attached
// anew, a share mounted again or a btrfs subvolume come back under another
// number while their files keep their inodes and birth times.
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
  return {static_cast<uint64_t>(st.st_ino), born};
}

// What a file system shows of what it keeps, in place of what this one
// shows: for tests that stand in for file systems the machine lacks.
struct FileSystemView {
  uint64_t dev_offset = 0;  // added to every device number
  // Stamps run this many nanoseconds behind the computer's clock, as a
  // share's whose server's clock lags.
  int64_t lag = 0;
  // From the computer's time `step_at` on, its clock was set back by
  // `step_back` nanoseconds: stamps made since, and the clock, read that
  // much earlier.
  int64_t step_at = 0;
  int64_t step_back = 0;
  int64_t grain = 0;           // stamps cut down to a multiple of this (0: kept whole)
  bool no_birth = false;       // no birth times kept
  bool statx_refused = false;  // statx fails with EPERM, as some sandboxes answer
  bool operator==(const FileSystemView&) const = default;
};

// Puts a view in place (none: the file system as it is). For tests only;
// a view once put in place stays readable for the life of the process.
void set_file_system_view(std::optional<FileSystemView> view);
std::optional<FileSystemView> file_system_view();
// "dev=…,lag=…,step_at=…,step_back=…,grain=…,no_birth=0|1,statx_refused=0|1",
// for handing a view to a helper program; none unless it is exactly that.
std::string serialize_file_system_view(const FileSystemView& view);
std::optional<FileSystemView> parse_file_system_view(std::string_view text);

}  // namespace mo::sync
