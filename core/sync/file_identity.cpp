/*
 * Reads a file's numbers, times and birth time, through statx where the kernel allows it and
 * through fstatat otherwise, and tells from inode and birth time whether two readings are of one
 * file. Once statx is refused and fstatat answers in its place, a process-wide flag sends later
 * reads straight to fstatat. A view, when one is in place, alters each finished reading and the
 * clock. Readers load the view through an atomic pointer without a lock; replacing it takes a
 * mutex. A view also has a text form with a fixed order of keys.
 */
#include "core/sync/file_identity.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/text.h"
#include "core/sync/scan.h"

namespace mo::sync {

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  // An unknown birth time matches any other, so this is not transitive: with one inode, births 400
  // and 500 differ, yet each matches a birth of 0. Don't group files or build a lookup key on it.
  return a.ino == b.ino && (a.born == 0 || b.born == 0 || a.born == b.born);
}

namespace {

// A kernel without statx, or a sandbox that refuses it, gets fstatat, and
// no birth times.
std::atomic<bool> g_no_statx{false};

// The view in place, if any. Views put in place are kept for the life of
// the process, so a reader never holds one that was let go.
std::atomic<const FileSystemView*> g_view{nullptr};

// The acquire pairs with the release in set_file_system_view, so a reader that sees the pointer
// also sees the view's fields filled in.
const FileSystemView* view_in_place() { return g_view.load(std::memory_order_acquire); }

timespec to_timespec(const struct statx_timestamp& t) {
  return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

timespec from_nanos(int64_t ns) {
  int64_t sec = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  // Division rounds toward zero, but tv_nsec must lie in 0 to 999,999,999. So -1 ns, first split
  // into 0 s and -1 ns, becomes -1 s and 999,999,999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rest)};
}

// A stamp as the view shows it.
int64_t shown_stamp(const FileSystemView& v, int64_t t) {
  // The order matters: step_at is in the computer's time, so it is compared before the lag is
  // taken off, and the cut comes last so that the result is a multiple of the grain. With step_at
  // 1000, step_back 300, lag 50 and grain 100, a stamp of 1200 becomes 900, then 850, then 800.
  if (v.step_back != 0 && t >= v.step_at) t = text::sat_sub(t, v.step_back);
  t = text::sat_sub(t, v.lag);
  if (v.grain > 0) {
    int64_t q = t / v.grain;
    // Rounds down below zero too: with a grain of 1000, -1 becomes -1000 and not 0.
    if (t % v.grain < 0) --q;
    t = q * v.grain;
  }
  return t;
}

void show_through(const FileSystemView& v, struct stat& st, int64_t& born) {
  st.st_dev = static_cast<dev_t>(static_cast<uint64_t>(st.st_dev) + v.dev_offset);
  for (timespec* t : {&st.st_mtim, &st.st_ctim, &st.st_atim}) *t = from_nanos(shown_stamp(v, file_time_nanos(*t)));
  // A birth of 0 means unknown and stays 0; shifting it would turn it into a time that looks real.
  born = v.no_birth || born == 0 ? 0 : shown_stamp(v, born);
}

}  // namespace

bool stat_with_birth(int dir, const char* name, struct stat& st, int64_t& born) {
  const int flags = (*name ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW;
  const FileSystemView* view = view_in_place();
  born = 0;
  bool read = false;
  if (!g_no_statx.load(std::memory_order_relaxed)) {
    struct statx sx {};
    int got = -1;
    // A refusal that the view plays takes the same path as a real one, but does not set
    // g_no_statx, so statx is used again once the view is gone.
    const bool shown_refused = view && view->statx_refused;
    if (shown_refused)
      errno = EPERM;
    else
      got = ::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (got == 0) {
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
      // The mask says whether the file system filled in the birth time; without the bit, born
      // stays 0.
      if (sx.stx_mask & STATX_BTIME) born = file_time_nanos(to_timespec(sx.stx_btime));
      read = true;
    } else if (errno != ENOSYS && errno != EPERM) {
      // Any other error, such as ENOENT, is an answer about the file itself, and errno is left for
      // the caller.
      return false;
    } else {
      // Without statx (an old kernel, or a sandbox that refuses it as not
      // permitted, as container runtimes do), fstatat from then on, where
      // it answers: a walk that saw no file at all would sync nothing.
      if (::fstatat(dir, name, &st, flags) != 0) return false;
      // Set only after fstatat has answered: an EPERM that both calls give concerns this one file
      // and must not turn statx off for the rest.
      if (!shown_refused) g_no_statx.store(true, std::memory_order_relaxed);
      read = true;
    }
  }
  if (!read && ::fstatat(dir, name, &st, flags) != 0) return false;
  if (view) show_through(*view, st, born);
  return true;
}

int64_t file_system_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  int64_t t = file_time_nanos(now);
  // The computer's own clock: set back with the stamps, but neither cut
  // short nor behind as a share's are.
  const FileSystemView* view = view_in_place();
  if (view && view->step_back != 0 && t >= view->step_at) t = text::sat_sub(t, view->step_back);
  return t;
}

int64_t made_or_changed(const struct stat& st, int64_t born) { return born ? born : file_time_nanos(st.st_ctim); }

void set_file_system_view(std::optional<FileSystemView> view) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<FileSystemView>> kept;
  std::lock_guard g(mu);
  const FileSystemView* shown = nullptr;
  if (view) {
    // Each view has its own allocation, so growth of the vector does not move one that a reader
    // still points to.
    kept.push_back(std::make_unique<FileSystemView>(*view));
    shown = kept.back().get();
  }
  g_view.store(shown, std::memory_order_release);
}

std::optional<FileSystemView> file_system_view() {
  const FileSystemView* v = view_in_place();
  return v ? std::optional<FileSystemView>(*v) : std::nullopt;
}

std::string serialize_file_system_view(const FileSystemView& v) {
  return "dev=" + std::to_string(v.dev_offset) + ",lag=" + std::to_string(v.lag) +
         ",step_at=" + std::to_string(v.step_at) + ",step_back=" + std::to_string(v.step_back) +
         ",grain=" + std::to_string(v.grain) + ",no_birth=" + (v.no_birth ? "1" : "0") +
         ",statx_refused=" + (v.statx_refused ? "1" : "0");
}

std::optional<FileSystemView> parse_file_system_view(std::string_view text) {
  FileSystemView v;
  const std::vector<std::string_view> parts = text::split_any(text, ",");
  static constexpr std::string_view kKeys[] = {"dev=",  "lag=",     "step_at=",     "step_back=",
                                               "grain=", "no_birth=", "statx_refused="};
  if (parts.size() != std::size(kKeys)) return std::nullopt;
  // The position picks the field: 0 is the unsigned device offset, 1 to 4 are signed numbers, 5
  // and 6 are flags. A new field needs the same place in serialize_file_system_view, and these
  // index tests adjusted.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].starts_with(kKeys[i])) return std::nullopt;
    const std::string_view value = parts[i].substr(kKeys[i].size());
    if (i == 0) {
      auto n = text::parse_u64_strict(value);
      if (!n) return std::nullopt;
      v.dev_offset = *n;
    } else if (i < 5) {
      auto n = text::parse_i64_strict(value);
      if (!n) return std::nullopt;
      (i == 1 ? v.lag : i == 2 ? v.step_at : i == 3 ? v.step_back : v.grain) = *n;
    } else {
      if (value != "0" && value != "1") return std::nullopt;
      (i == 5 ? v.no_birth : v.statx_refused) = value == "1";
    }
  }
  return v;
}

}  // namespace mo::sync
