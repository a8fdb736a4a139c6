#include "core/sync/file_identity.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/sync/scan.h"

namespace mo::sync {

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && (a.born == 0 || b.born == 0 || a.born == b.born);
}

namespace {

// A kernel (or a sandbox) without statx gets fstatat, and no birth times.
std::atomic<bool> g_no_statx{false};

timespec to_timespec(const struct statx_timestamp& t) {
  return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

}  // namespace

bool stat_with_birth(int dir, const char* name, struct stat& st, int64_t& born) {
  const int flags = (*name ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW;
  born = 0;
  if (!g_no_statx.load(std::memory_order_relaxed)) {
    struct statx sx {};
    if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
      st = {};
      st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
      st.st_ino = sx.stx_ino;
      st.st_mode = sx.stx_mode;
      st.st_nlink = sx.stx_nlink;
      st.st_uid = sx.stx_uid;
      st.st_gid = sx.stx_gid;
      st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
      st.st_size = static_cast<off_t>(sx.stx_size);
      st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
      st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
      st.st_atim = to_timespec(sx.stx_atime);
      st.st_mtim = to_timespec(sx.stx_mtime);
      st.st_ctim = to_timespec(sx.stx_ctime);
      if (sx.stx_mask & STATX_BTIME) born = file_time_nanos(to_timespec(sx.stx_btime));
      return true;
    }
    if (errno != ENOSYS) return false;
    g_no_statx.store(true, std::memory_order_relaxed);
  }
  return ::fstatat(dir, name, &st, flags) == 0;
}

int64_t file_system_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return file_time_nanos(now);
}

int64_t made_or_changed(const struct stat& st, int64_t born) { return born ? born : file_time_nanos(st.st_ctim); }

}  // namespace mo::sync
