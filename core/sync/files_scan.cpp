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
#include "core/sync/refused_places.h"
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

// Whether an entry takes part in the files sync, by its name: folders
// whose name scans leave out are never read, and files neither.
bool files_entry_takes_part(std::string_view name, bool folder) {
  return !is_ignored_name(name) && (folder || !name.ends_with(".proposed"));
}

struct FilesWalk {
  uint64_t max_files;
  FilesScan out;
  bool all_unseen_noted = false;

  void unseen(std::string prefix) { out.unseen_prefixes.push_back(std::move(prefix)); }
  void skip(std::string path, SkipWhy why) { out.skipped.push_back({std::move(path), std::move(why)}); }
  // What the walk could not look into may hold any file, moved in from
  // anywhere: `prefix` is a folder's path and "/", or "" for all of it.
  void unreadable(const std::string& prefix) {
    unseen(prefix);
    out.unreadable.push_back(prefix);
    if (!prefix.empty()) skip(prefix.substr(0, prefix.size() - 1), SkipWhy::unreadable());
  }
  // Some files of the folder may be anywhere the walk did not list: "" once.
  void all_unseen() {
    if (!all_unseen_noted) {
      unseen("");
      out.unreadable.push_back("");
    }
    all_unseen_noted = true;
  }

  // A name the walk refuses (not text, or holding "\") and a folder past the
  // depth limit are never read, yet a known file may be in there: one the
  // user moved in, or renamed or whose folder was renamed (in Latin-1, a
  // copy from a mount with the wrong character set). Such a place is looked
  // into by its bytes for a known file missing elsewhere; it holds only
  // what it holds. Names that take no part in the sync hold nothing,
  // whatever their bytes.
  void refused(std::string_view shown_name, bool folder, std::string shown, std::string raw) {
    if (files_entry_takes_part(shown_name, folder)) out.refused.push_back({std::move(shown), std::move(raw)});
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
    // A name that is not text, or that holds "\" (which the service's side
    // reads as a separator), cannot be given a path of its own.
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
    if (is_download_leftover(name)) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        out.download_leftovers.push_back(folder.prefix + name);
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
      out.unreadable.push_back(rel + "/");
    }
    if (name.find('\\') != std::string::npos) {
      if (inspected && !S_ISLNK(st.st_mode)) refused(name, S_ISDIR(st.st_mode), rel, rel);
      skip(std::move(rel), SkipWhy::unsafe_path());
      return;
    }
    if (!inspected) {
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
      out.files[std::move(rel)] =
          LocalFile{static_cast<uint64_t>(st.st_size), file_time_nanos(st.st_mtim), identity_of(st, born)};
    } else if (S_ISDIR(st.st_mode)) {
      if (folder.depth >= kFilesMaxDepth) {
        unseen(rel + "/");
        refused(name, true, rel, rel);
        skip(std::move(rel), SkipWhy::refused(std::string(kFilesTooDeep)));
        return;
      }
      stack.push_back(PendingFolder{self, name, rel + "/", folder.depth + 1});
    }
    // Sockets, pipes and devices take no part.
  }
};

}  // namespace

FilesScan scan_files_folder_blocking(const fs::path& root, uint64_t max_files) {
  FilesWalk walk{max_files, {}};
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

std::vector<std::optional<HeldBy>> files_held_by(const fs::path& root, const FilesScan& scan,
                                                 const std::vector<MissingFile>& missing) {
  std::vector<std::optional<HeldBy>> out(missing.size());
  auto shown = [](std::string_view prefix) {
    return std::string(prefix.ends_with('/') ? prefix.substr(0, prefix.size() - 1) : prefix);
  };
  // The refused places are looked into also while some other place cannot
  // be: a file found there is known as that file from then on, whatever
  // the user does to it there before the other place is readable again.
  std::vector<SoughtFile> sought;
  sought.reserve(missing.size());
  for (const MissingFile& m : missing) {
    const size_t slash = m.path.rfind('/');
    sought.push_back({m.sha256, m.size, m.mtime, m.last_found, m.known,
                      std::string_view(m.path).substr(slash == std::string::npos ? 0 : slash + 1), m.seen_at});
  }
  RefusedPlacesLook look = look_into_refused_places(root.string(), scan.refused, sought, files_entry_takes_part);
  for (size_t i = 0; i < missing.size(); ++i) {
    const MissingFile& m = missing[i];
    if (look.found[i]) {
      out[i] = HeldBy{scan.refused[*look.found[i]].shown, std::move(look.found_file[i])};
      continue;
    }
    for (const std::string& prefix : scan.unseen_prefixes)
      if (m.path.starts_with(prefix)) {
        out[i] = HeldBy{shown(prefix), std::nullopt};
        break;
      }
    if (out[i]) continue;
    if (!scan.unreadable.empty())
      out[i] = HeldBy{shown(scan.unreadable.front()), std::nullopt};
    else if (look.unreadable)
      out[i] = HeldBy{scan.refused[*look.unreadable].shown, std::nullopt};
  }
  return out;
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
