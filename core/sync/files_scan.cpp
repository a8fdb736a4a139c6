#include "core/sync/files_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/sync/folder_listing.h"
#include "core/sync/mirror_fs.h"
#include "core/sync/names.h"
#include "core/sync/scan.h"

namespace mo::sync {

namespace fs = std::filesystem;

namespace {

struct PendingFolder {
  Fd dir;
  std::string prefix;  // "" for the Files folder, else "a/b/"
  uint64_t depth = 0;
};

struct Walk {
  uint64_t max_files;
  FilesScan out;
  bool all_unseen_noted = false;

  void unseen(std::string prefix) { out.unseen_prefixes.push_back(std::move(prefix)); }
  void skip(std::string path, SkipWhy why) { out.skipped.push_back({std::move(path), std::move(why)}); }
  // Some files of the folder may be anywhere the walk did not list: "" once.
  void all_unseen() {
    if (!all_unseen_noted) unseen("");
    all_unseen_noted = true;
  }

  // A name the walk refuses (not text, or holding "\") and a folder past the
  // depth limit are never read, yet a known file may be in there: one the
  // user moved in, or renamed or whose folder was renamed (in Latin-1, a
  // copy from a mount with the wrong character set), so its old path is
  // missing from anywhere in the folder. Nothing missing may count as
  // deleted while such a place is there. Names that take no part in the
  // sync hold nothing, whatever their bytes.
  void refused(std::string_view name) {
    if (is_ignored_name(name) || name.ends_with(".proposed")) return;
    all_unseen();
  }

  void read(PendingFolder folder, std::vector<PendingFolder>& stack) {
    DIR* d = ::fdopendir(folder.dir.get());
    if (!d) {
      unseen(folder.prefix);
      return;
    }
    folder.dir.release();  // the listing owns it now
    if (auto listing = list_folder(d)) {
      for (const ListedName& name : listing->names) entry(::dirfd(d), folder, name.name, stack);
      if (!listing->whole) unseen(folder.prefix);  // names never listed may be there
    } else {
      unseen(folder.prefix);
    }
    ::closedir(d);
  }

  void entry(int dir, const PendingFolder& folder, const std::string& name,
             std::vector<PendingFolder>& stack) {
    // A name that is not text, or that holds "\" (which the service's side
    // reads as a separator), cannot be given a path of its own.
    if (!text::is_valid_utf8(name)) {
      std::string lossy = text::to_valid_utf8(name);
      refused(lossy);
      skip(folder.prefix + lossy, SkipWhy::unsafe_path());
      return;
    }
    if (is_download_leftover(name)) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        out.download_leftovers.push_back(folder.prefix + name);
      return;
    }
    if (is_ignored_name(name)) return;
    std::string rel = folder.prefix + name;
    if (name.find('\\') != std::string::npos) {
      refused(name);
      skip(std::move(rel), SkipWhy::unsafe_path());
      return;
    }
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // It may be a folder (a mount point whose file system is gone).
      unseen(rel + "/");
      skip(std::move(rel), SkipWhy::unreadable());
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      unseen(rel + "/");
      skip(std::move(rel), SkipWhy::symlink());
    } else if (S_ISREG(st.st_mode)) {
      if (is_ignored_project_path(rel)) return;
      if (out.files.size() >= max_files) {
        // Folders are still walked: their unreadable parts still count.
        all_unseen();
        return;
      }
      out.files[std::move(rel)] = LocalFile{static_cast<uint64_t>(st.st_size), file_time_nanos(st.st_mtim)};
    } else if (S_ISDIR(st.st_mode)) {
      if (folder.depth >= kFilesMaxDepth) {
        unseen(rel + "/");
        refused(name);
        skip(std::move(rel), SkipWhy::refused(std::string(kFilesTooDeep)));
        return;
      }
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        unseen(rel + "/");
        return;
      }
      stack.push_back(PendingFolder{std::move(sub), rel + "/", folder.depth + 1});
    }
    // Sockets, pipes and devices take no part.
  }
};

}  // namespace

FilesScan scan_files_folder_blocking(const fs::path& root, uint64_t max_files) {
  Walk walk{max_files, {}};
  std::vector<PendingFolder> stack;
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    walk.unseen("");
    return std::move(walk.out);
  }
  stack.push_back(PendingFolder{std::move(top), "", 0});
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    walk.read(std::move(folder), stack);
  }
  std::stable_sort(walk.out.skipped.begin(), walk.out.skipped.end(),
                   [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
  return std::move(walk.out);
}

bool is_ignored_project_path(std::string_view path) {
  if (path.ends_with(".proposed")) return true;
  for (std::string_view part : text::split_any(path, "/"))
    if (part.starts_with('.')) return true;
  return false;
}

bool is_download_leftover(std::string_view name) {
  if (name.ends_with(".part")) name.remove_suffix(5);
  return is_sync_temp_name(name, ".mo-download-");
}

bool is_plain_project_path(std::string_view path) {
  for (std::string_view part : text::split_any(path, "/")) {
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos)
      return false;
  }
  return true;
}

std::string date_text(int64_t unix_secs) {
  // Days to a civil date (proleptic Gregorian), after H. Hinnant's algorithm.
  int64_t days = unix_secs / 86'400 - (unix_secs % 86'400 < 0 ? 1 : 0);
  constexpr int64_t kDaysLimit = 4'000'000;  // well past the year 9999 either way
  if (days > kDaysLimit || days < -kDaysLimit) return "unknown-date";
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t doe = days - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < -9'999 || year > 9'999) return "unknown-date";
  if (year < 0) return fmt::format("-{:04}-{:02}-{:02}", -year, month, day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

text::NameParts split_name_extension(std::string_view name) {
  return text::split_extension(name, kMaxExtBytes);
}

Result<Unit, std::string> move_to_trash(const fs::path& root, std::string_view rel, int64_t now) {
  if (!is_plain_project_path(rel)) return fail(std::string("unsafe path"));
  auto joined = join_under_root(root, rel);
  if (!joined) return fail(std::string("unsafe path"));

  std::vector<std::string> trash_parts{std::string(kFilesTrashName)};
  std::string_view folder_part;
  std::string name(rel);
  if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) {
    folder_part = rel.substr(0, slash);
    name = std::string(rel.substr(slash + 1));
    for (std::string_view p : text::split_any(folder_part, "/")) trash_parts.emplace_back(p);
  }
  auto trash = open_dirs_below(root, trash_parts);
  if (!trash) return fail(errno_text(trash.error()));
  Fd from_dir(::open(joined->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from_dir) return fail(errno_text(errno));

  const text::NameParts parts = split_name_extension(name);
  const std::string dated = fmt::format("{} (deleted {}){}", parts.stem, date_text(now), parts.ext);
  // A name taken between the listing and the rename is listed again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    NameKeySet taken = name_key_set(folder_names_at(trash->get()));
    NameKeySet probe = taken;
    std::string chosen = unique_file_name(probe, name);
    if (chosen != name) chosen = unique_file_name(taken, dated);
    int err = rename_noreplace(from_dir.get(), name, trash->get(), chosen);
    if (err == 0) return Unit{};
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail(errno_text(EEXIST));
}

}  // namespace mo::sync
