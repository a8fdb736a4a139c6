#include "core/sync/files_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/sync/folder_listing.h"
#include "core/sync/mirror_fs.h"
#include "core/sync/names.h"
#include "core/sync/held_files.h"
#include "core/sync/known_files.h"
#include "core/sync/scan.h"

namespace mo::sync {

namespace fs = std::filesystem;

namespace {

// A folder still to read: its name in its parent, which stays open until
// every folder waiting in it has been opened. A folder of thousands of
// folders then costs one descriptor, not one each.
struct PendingFolder {
  std::shared_ptr<Fd> parent;  // the Files folder itself, named ".", for the Files folder
  std::string name;
  std::string prefix;  // "" for the Files folder, else "a/b/"
  uint64_t depth = 0;
};

struct FilesWalk {
  uint64_t max_files;
  uint64_t max_path_bytes;
  size_t root_bytes;  // the Files folder's own path, and the "/" after it
  FilesScan out;
  bool all_unseen_noted = false;

  using Holds = HiddenPlace::Holds;

  void unseen(std::string prefix) { out.unseen_prefixes.push_back(std::move(prefix)); }
  void skip(std::string path, SkipWhy why) { out.skipped.push_back({std::move(path), std::move(why)}); }
  static std::string shown(const std::string& prefix) {
    return prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
  }
  // What the walk could not look into may hold any file, moved in from
  // anywhere: `prefix` is a folder's path and "/", or "" for all of it.
  void unreadable(const std::string& prefix) {
    unseen(prefix);
    out.places.push_back({shown(prefix), prefix, Holds::Any, {}, std::nullopt});
    if (!prefix.empty()) skip(shown(prefix), SkipWhy::unreadable());
  }
  // Some files of the folder may be anywhere the walk did not list: "" once.
  void all_unseen() {
    if (!all_unseen_noted) {
      unseen("");
      out.places.push_back({"", "", Holds::Any, {}, std::nullopt});
    }
    all_unseen_noted = true;
  }

  // A name the walk refuses and a folder past the depth limit are never
  // read, yet a known file may be in there: one the user moved in, or
  // renamed or whose folder was renamed (in Latin-1, a copy from a mount
  // with the wrong character set). Such a place is looked into by its bytes
  // for a known file missing elsewhere; it holds only what it holds. Names
  // that take no part in the sync hold nothing, whatever their bytes.
  void refused(std::string_view shown_name, bool folder, std::string shown_path, std::string raw,
               std::optional<std::string> covers = std::nullopt) {
    if (files_entry_takes_part(shown_name, folder))
      out.places.push_back({std::move(shown_path), std::move(covers), Holds::Looked, std::move(raw), std::nullopt});
  }

  // Why the sync cannot give the entry at `rel` a path of its own, if it
  // cannot (its name is text): a "\" (which the service's side reads as a
  // separator), a control character (no path of the service's holds one),
  // or a path longer than the system takes.
  std::optional<SkipWhy> refusal(std::string_view name, const std::string& rel) const {
    if (name.find('\\') != std::string_view::npos || has_control_char(name)) return SkipWhy::unsafe_path();
    if (root_bytes + rel.size() > max_path_bytes) return SkipWhy::refused(std::string(kFilesPathTooLong));
    return std::nullopt;
  }

  void read(PendingFolder folder, std::vector<PendingFolder>& stack) {
    Fd dir(folder.parent ? ::openat(folder.parent->get(), folder.name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1);
    folder.parent.reset();
    DIR* d = dir ? ::fdopendir(dir.get()) : nullptr;
    if (!d) return unreadable(folder.prefix);
    dir.release();  // the listing owns it now
    auto listing = list_folder(d);
    if (!listing) {
      ::closedir(d);
      return unreadable(folder.prefix);
    }
    // Its subfolders are opened through it: it stays open while they wait.
    auto self = std::make_shared<Fd>(::dup(::dirfd(d)));
    for (const ListedName& name : listing->names) entry(self, folder, name, stack);
    if (!listing->whole) unreadable(folder.prefix);  // names never listed may be there
    ::closedir(d);
  }

  void entry(const std::shared_ptr<Fd>& self, const PendingFolder& folder, const ListedName& listed,
             std::vector<PendingFolder>& stack) {
    const int dir = self->get();
    const std::string& name = listed.name;
    // A name that is not text cannot be given a path of its own.
    if (!text::is_valid_utf8(name)) {
      std::string lossy = text::to_valid_utf8(name);
      struct stat st;
      const bool folder_named = listed.type == DT_DIR ||
                                (listed.type == DT_UNKNOWN &&
                                 ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
      if (listed.type != DT_LNK) refused(lossy, folder_named, folder.prefix + lossy, folder.prefix + name);
      ++out.lossy_named[folder.prefix + lossy];
      skip(folder.prefix + lossy, SkipWhy::unsafe_path());
      return;
    }
    if (is_files_sync_leftover(name)) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        out.leftovers.push_back(folder.prefix + name);
      return;
    }
    if (is_ignored_name(name)) return;
    std::string rel = folder.prefix + name;
    struct stat st;
    int64_t born = 0;
    const bool inspected = stat_with_birth(dir, name.c_str(), st, born);
    // It may be a folder (a mount point whose file system is gone).
    if (!inspected) {
      unseen(rel + "/");
      out.places.push_back({rel, rel + "/", Holds::Any, {}, std::nullopt});
    }
    if (auto why = refusal(name, rel)) {
      if (inspected && !S_ISLNK(st.st_mode)) refused(name, S_ISDIR(st.st_mode), rel, rel);
      skip(std::move(rel), std::move(*why));
      return;
    }
    if (!inspected) {
      skip(std::move(rel), SkipWhy::unreadable());
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      unseen(rel + "/");
      out.places.push_back({rel, rel + "/", Holds::Nothing, {}, std::nullopt});
      skip(std::move(rel), SkipWhy::symlink());
    } else if (S_ISREG(st.st_mode)) {
      if (is_ignored_project_path(rel)) return;
      if (out.files.size() >= max_files) {
        // Folders are still walked: their unreadable parts still count.
        all_unseen();
        return;
      }
      out.files[std::move(rel)] =
          LocalFile{static_cast<uint64_t>(st.st_size), file_time_nanos(st.st_mtim), identity_of(st, born)};
    } else if (S_ISDIR(st.st_mode)) {
      if (folder.depth >= kFilesMaxDepth) {
        unseen(rel + "/");
        refused(name, true, rel, rel, rel + "/");
        skip(std::move(rel), SkipWhy::refused(std::string(kFilesTooDeep)));
        return;
      }
      stack.push_back(PendingFolder{self, name, rel + "/", folder.depth + 1});
    }
    // Sockets, pipes and devices take no part.
  }
};

}  // namespace

FilesScan scan_files_folder_blocking(const fs::path& root, uint64_t max_files, uint64_t max_path_bytes) {
  FilesWalk walk{max_files, max_path_bytes, root.native().size() + 1, {}};
  std::vector<PendingFolder> stack;
  auto top = std::make_shared<Fd>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*top) {
    walk.unreadable("");
    return std::move(walk.out);
  }
  stack.push_back(PendingFolder{top, ".", "", 0});
  top.reset();
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    walk.read(std::move(folder), stack);
  }
  std::stable_sort(walk.out.skipped.begin(), walk.out.skipped.end(),
                   [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
  return std::move(walk.out);
}

bool files_entry_takes_part(std::string_view name, bool folder) {
  return !is_ignored_name(name) && (folder || !name.ends_with(".proposed"));
}

bool is_ignored_project_path(std::string_view path) {
  if (path.ends_with(".proposed")) return true;
  for (std::string_view part : text::split_any(path, "/"))
    if (part.starts_with('.')) return true;
  return false;
}

bool is_files_sync_leftover(std::string_view name) {
  if (is_sync_temp_name(name, kProbePrefix)) return true;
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
  const std::string tag = fmt::format(" (deleted {})", date_text(now));
  // A name taken between the listing and the rename is listed again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    NameKeySet taken = name_key_set(folder_names_at(trash->get()));
    std::string chosen = name;
    if (taken.contains(name_key(name))) chosen = unique_tagged_name(taken, parts.stem, tag, parts.ext);
    int err = rename_noreplace(from_dir.get(), name, trash->get(), chosen);
    if (err == 0) return Unit{};
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail(errno_text(EEXIST));
}

}  // namespace mo::sync
