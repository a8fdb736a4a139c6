#include "core/sync/mirror_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/text.h"
#include "core/sync/names.h"

namespace mo::sync {

namespace {

// Names picked again after a clash before a move gives up; a folder that
// keeps filling this fast is not one the user can be working in.
constexpr int kMaxNameRaces = 64;

}  // namespace

Result<Fd, int> open_dirs_below(const std::filesystem::path& base,
                                const std::vector<std::string>& parts) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno);
  for (const std::string& part : parts) {
    bool existed = ::mkdirat(dir.get(), part.c_str(), 0777) != 0;
    if (existed && errno != EEXIST) return fail(errno);
    Fd sub(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Something that is not a folder holds the name: the folder cannot be
    // made ("File exists"), whatever the open then says.
    if (!sub) return fail(existed && errno == ENOTDIR ? EEXIST : errno);
    dir = std::move(sub);
  }
  return dir;
}

std::vector<std::string> folder_names_at(int dir) {
  std::vector<std::string> names;
  // A descriptor of our own, so closing the listing leaves the caller's open
  // and its position is not shared with a listing made earlier.
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (text::is_valid_utf8(n)) names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // Some file systems (network and FUSE ones) refuse the flag: a hard link
  // cannot take a name that is in use, then the old name goes.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  // No hard links there either (or a folder): look, then rename, which
  // leaves only a short window instead of none.
  struct stat st;
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

Result<std::string, int> move_to_free_name(int from_dir, const std::string& from, int to_dir,
                                           std::string_view wanted) {
  NameKeySet taken = name_key_set(folder_names_at(to_dir));
  struct stat st;
  const bool folder = ::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  for (int attempt = 0; attempt < kMaxNameRaces; ++attempt) {
    std::string name = folder ? unique_folder_name(taken, wanted) : unique_file_name(taken, wanted);
    int err = rename_noreplace(from_dir, from, to_dir, name);
    if (err == 0) return name;
    if (err != EEXIST) return fail(err);
    // Someone took the name since the listing; it stays taken in `taken`.
  }
  return fail(EEXIST);
}

}  // namespace mo::sync
