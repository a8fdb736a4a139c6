#include "core/store/deferred_room.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/store/deferred_jobs.h"
#include "core/store/deferred_record.h"

namespace mo::store {
namespace deferred {

namespace {

// Room kept beyond the estimate: the journal of a few steps, FTS5's
// merges, the file system's own slack, and the reserve kept while the new
// table is built (kRoomReserve).
constexpr int64_t kRoomMargin = int64_t{64} << 20;
// The new table against the old one: the one-letter prefixes add to it,
// and to a table from before any prefix index (schema 3) all three sizes
// do (1.44 at 10,000 papers: the text the same, the index 2.8 times).
constexpr double kNewTableGrowth = 1.3;
constexpr double kNewTableGrowthNoPrefix = 1.6;

// Room kept on the disk while the new full-text table is built: a file of
// its own beside the library, given back when a step finds the disk full.
// The library's file grows only when the journal is written back into it;
// should another program take the room at that moment, the journal could
// not start over, and nothing more could be written to the library: not
// the drop of the half-built table that gives its room back, not a save.
// Given back first, the reserve is the room the journal needs.
constexpr int64_t kRoomReserve = int64_t{32} << 20;

// Whether `st` is the reserve as this program makes it: a regular file of
// its own (no other name for it) owned by the user the program runs as.
bool is_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// The reserve's room on the disk, when it is there. Anything else at its
// name (a link, a pipe, a folder, a file with another name) is no room of
// the work's.
int64_t reserve_bytes(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !is_own_file(st)) return 0;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Takes away what is at the reserve's name: the name only, never what a
// link points to; a folder only when it is empty. False when something
// stays there.
bool clear_reserve_name(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
  return false;
}

// The work goes on without its reserve, as it did before it had one; the
// log says so once.
void went_without(const std::string& path, int err) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    logf("the search index update keeps no reserve: {} cannot be made ({})", path,
         errno_text(err));
}

}  // namespace

std::string reserve_path(sql::Connection& c) {
  const std::string file = c.filename();
  return file.empty() ? file : file + "-room";
}

// Keeps the reserve at its size: false when the disk has no room for it.
// The file is opened as the store opens its own: without following a link,
// without waiting on a pipe, and used only when it is a regular file of its
// own; anything else at its name is taken away and the file made anew, so
// that the room is never taken from a file outside the library.
sql::SqlResult<bool> keep_reserve(const std::string& path) {
  if (path.empty()) return true;
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Fd fd(::open(path.c_str(), kFlags));
  struct stat st{};
  if (fd && (::fstat(fd.get(), &st) != 0 || !is_own_file(st))) fd = Fd();
  if (fd && static_cast<int64_t>(st.st_blocks) * 512 >= kRoomReserve) return true;
  if (!fd) {
    if (!clear_reserve_name(path)) {
      // A folder with files in it, or a name this user cannot take away:
      // the work goes on without its reserve, as it did before it had one.
      went_without(path, errno);
      return true;
    }
    fd = Fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (!fd) {
      if (errno == ENOSPC || errno == EDQUOT) return false;
      // A folder the library is written in but no file may be added to
      // (read-only, or made so): likewise.
      went_without(path, errno);
      return true;
    }
  }
  const int err = ::posix_fallocate(fd.get(), 0, kRoomReserve);
  if (err == 0) return true;
  ::unlink(path.c_str());
  if (err == ENOSPC || err == EDQUOT) return false;
  return fail(sql::SqlError{SQLITE_IOERR, fmt::format("{}: {}", path, errno_text(err))});
}

// Gives the reserve back; none there is no error. Only a file of the
// work's own is taken away (a folder or a link the user put there is left).
void give_back_reserve(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

}  // namespace deferred

void deferred_work_give_back_reserve(LibraryStore& store) {
  using namespace deferred;
  give_back_reserve(store.with([](sql::Connection& c) { return reserve_path(c); }));
}

StoreResult<DeferredRoom> deferred_work_room(LibraryStore& store) {
  using namespace deferred;
  // An estimate, read on a reading connection: it holds up no save.
  return store.read([](sql::Connection& c) -> StoreResult<DeferredRoom> {
    DeferredRoom room;
    MO_TRY_ASSIGN(Record record, read_record(c));
    if (record.unreadable || record.jobs.empty()) return room;
    const DeferredJob& job = record.jobs.front();
    // Only the new full-text table takes room worth a look: mapping rows,
    // the categories and an index over the papers write little, and
    // emptying a table gives room back.
    if (!builds_new_table(job)) return room;
    MO_TRY_ASSIGN(int64_t page_size, c.pragma_i64("page_size"));
    MO_TRY_ASSIGN(int64_t pages, c.pragma_i64("page_count"));
    MO_TRY_ASSIGN(int64_t free_pages, c.pragma_i64("freelist_count"));
    // How far the copy is, by rowid: counting the rows of a large library
    // reads every one of them, while the ends are a look-up each.
    MO_TRY_ASSIGN(auto first, opt_i64(c, "SELECT min(id) FROM paper_fts_docsize"));
    MO_TRY_ASSIGN(auto last, opt_i64(c, "SELECT max(id) FROM paper_fts_docsize"));
    double done = 1.0;
    if (first && last) {
      const double span = double(*last) - double(*first) + 1.0;
      const double copied =
          job.stage == Stage::Copy && job.after ? double(*job.after) - double(*first) + 1.0 : 0.0;
      done = std::clamp(copied / span, 0.0, 1.0);
    }
    // The pages in use hold the old table (most of a library) and the part
    // of the new one built so far; what is left of the new one follows.
    const double used = double(pages - free_pages) * double(page_size);
    MO_TRY_ASSIGN(auto prefixed, opt_i64(c, "SELECT count(*) FROM sqlite_master WHERE name = "
                                            "'paper_fts' AND sql LIKE '%prefix%'"));
    const double growth = prefixed.value_or(0) > 0 ? kNewTableGrowth : kNewTableGrowthNoPrefix;
    const double old_bytes = used / (1.0 + growth * done);
    const auto rest = static_cast<int64_t>(old_bytes * growth * (1.0 - done));
    room.writes = rest + kRoomMargin;
    room.needed = std::max<int64_t>(0, room.writes - free_pages * page_size);
    const std::string file = c.filename();
    if (file.empty()) {
      room.available = room.needed;
      return room;
    }
    struct statvfs fs{};
    const std::string dir = std::filesystem::path(file).parent_path().string();
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0)
      return fail(StoreError::io(errno_text(errno)));
    // The reserve is room the work has already.
    room.available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) +
                     reserve_bytes(reserve_path(c));
    return room;
  });
}

StoreResult<Unit> deferred_work_make_room(LibraryStore& store) {
  using namespace deferred;
  // The reserve goes first, and the journal is written back into the room
  // it leaves, so that the drop below can start the journal over rather
  // than add to it.
  give_back_reserve(store.with([](sql::Connection& c) { return reserve_path(c); }));
  static_cast<void>(store.checkpoint());
  auto dropped = store.with([](sql::Connection& c) -> StoreResult<bool> {
    MO_TRY_ASSIGN(Record record, read_record(c));
    if (record.unreadable) return false;  // the next step makes it again
    DeferredJob* job = job_doing(record.jobs, LaterWork::FullText);
    if (!job || job->stage != Stage::Copy) return false;
    QuickDelete quick(c);
    MO_TRY_ASSIGN(auto tx, sql::Transaction::begin(c));
    MO_TRY(c.exec("DROP TRIGGER IF EXISTS paper_fts_next_forget;\n"
                  "DROP TABLE IF EXISTS paper_fts_next;"));
    job->stage = Stage::Start;
    job->after.reset();
    MO_TRY(write_record(c, record.jobs));
    MO_TRY(tx.commit());
    return true;
  });
  if (!dropped) return fail(dropped.error());
  if (*dropped) static_cast<void>(store.checkpoint());
  return Unit{};
}

}  // namespace mo::store
