#include "core/sync/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/base/crypto.h"
#include "core/base/file_path.h"
#include "core/base/text.h"
#include "core/sync/folder_listing.h"
#include "core/sync/held_files.h"

namespace mo::sync {

namespace {

constexpr std::array<std::string_view, 7> kReasonTexts = {
    "too_large", "symlink_outside", "symlink_dir", "non_utf8_name",
    "unreadable", "too_deep",       "too_many"};

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

std::string_view scan_skip_reason_text(ScanSkipReason r) {
  return kReasonTexts[static_cast<size_t>(r)];
}

Result<ScanSkipReason, std::string> deserialize_scan_skip_reason(std::string_view text) {
  auto i = json::enum_index(kReasonTexts, text);
  if (!i) return fail(json::unknown_variant(text, kReasonTexts));
  return static_cast<ScanSkipReason>(*i);
}

bool is_ignored_name(std::string_view name) {
  if (name.starts_with('.') || name.starts_with("~$")) return true;
  // ASCII folding is enough: no character outside ASCII lower-cases to one of
  // the plain letters of these endings (the Kelvin sign gives "k", which none
  // has, and a dotted capital I keeps its combining dot), so full Unicode
  // case folding would give the same answers.
  std::string lower = text::ascii_lower(name);
  std::string_view l = lower;
  for (std::string_view suffix : {".crdownload", ".part", ".partial", ".tmp", ".download"}) {
    if (l.ends_with(suffix)) return true;
  }
  return false;
}

bool is_pdf_name(std::string_view name) {
  return name.size() >= 5 && text::iequals_ascii(name.substr(name.size() - 4), ".pdf");
}

int64_t file_time_nanos(std::optional<timespec> time) {
  if (!time || time->tv_nsec < 0 || time->tv_nsec >= 1'000'000'000) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n;
  if (__builtin_mul_overflow(static_cast<int64_t>(time->tv_sec), int64_t{1'000'000'000}, &n))
    n = time->tv_sec < 0 ? -kMax : kMax;
  return std::max(text::sat_add(n, static_cast<int64_t>(time->tv_nsec)), -kMax);
}

// ---------------------------------------------------------------- the walk

namespace {

struct Folder {
  std::string path;    // absolute, on the canonical root
  std::string prefix;  // relative path + "/", empty for the root
  uint64_t depth = 0;
};

// A place the walk did not look at.
struct UnreadPlace {
  std::string path;   // a file's path, or a folder's ending in "/"
  std::string shown;  // as the skipped list names it
  ScanSkipReason reason = ScanSkipReason::Unreadable;
  // Refused by its name or depth, not unreadable: its path's bytes, to
  // look into for known PDFs.
  std::optional<std::string> raw = std::nullopt;
  // A PDF's size, when the walk learnt it: it can hold no file of another.
  std::optional<uint64_t> size = std::nullopt;

  bool folder() const { return path.ends_with('/'); }
  // The place by its bytes: names that read alike as text (Latin-1
  // "r\xe9sum\xe9" and "r\xe8sum\xe8" both read "r\ufffdsum\ufffd") are
  // places of their own.
  std::string key() const { return raw ? *raw + (folder() ? "/" : "") : path; }
};

struct Candidate {
  std::string rel;
  std::string link_target;  // for a link: its target inside the root; empty: the file at `rel`
  uint64_t size = 0;
  int64_t mtime = 0;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The folder opened for listing, without following a link put in its place.
Result<DirHandle, std::error_code> open_folder(const std::string& path) {
  int fd;
  do {
    fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_code(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(errno_code(e));
  }
  return DirHandle(d);
}

// A link whose target does not exist (or loops): the link itself is all
// there is. Any other failure to resolve it means the target could not be
// looked at.
bool dangling(const std::error_code& e) {
  return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory ||
         e == std::errc::too_many_symbolic_link_levels;
}

class Walk {
 public:
  Walk(std::string root, const ScanLimits& limits) : root_(std::move(root)), limits_(limits) {
    candidates.reserve(static_cast<size_t>(std::min<uint64_t>(limits.max_files, 65'536)));
  }

  // Lists every reachable folder; fails only when the root cannot be listed
  // or entered.
  Result<Unit, std::error_code> run() {
    std::vector<Folder> stack;
    stack.push_back(Folder{root_, "", 0});
    while (!stack.empty()) {
      Folder folder = std::move(stack.back());
      stack.pop_back();
      auto dir = open_folder(folder.path);
      Result<FolderListing, std::error_code> listing =
          dir ? list_folder(dir->get()) : fail(dir.error());
      if (!listing) {
        if (folder.depth == 0) return fail(listing.error());
        unread_folder(folder.prefix);
        continue;
      }
      const int dfd = ::dirfd(dir->get());
      std::sort(listing->names.begin(), listing->names.end());
      std::vector<Folder> subfolders;
      for (const ListedName& name : listing->names) entry(folder, dfd, name, subfolders);
      // Names the listing never gave may be PDFs known from before.
      if (!listing->whole) unread_folder(folder.prefix);
      // Reversed, so the first in name order is taken next.
      for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
    }
    return Unit{};
  }

  const std::string& root() const { return root_; }

  std::vector<Candidate> candidates;
  std::vector<SkippedPdf> skipped;
  std::vector<UnreadPlace> unread;

  // A PDF that could not be looked at or read.
  void unread_pdf(std::string rel, std::optional<uint64_t> size = std::nullopt) {
    unread.push_back({rel, rel, ScanSkipReason::Unreadable, std::nullopt, size});
    skip(std::move(rel), ScanSkipReason::Unreadable, size);
  }

 private:
  void skip(std::string path, ScanSkipReason reason, std::optional<uint64_t> size = std::nullopt) {
    skipped.push_back(SkippedPdf{std::move(path), reason, size});
  }
  // `prefix` ends in "/": the folder and everything below it.
  void unread_folder(const std::string& prefix) {
    unread.push_back({prefix, prefix, ScanSkipReason::Unreadable, std::nullopt});
    skip(prefix, ScanSkipReason::Unreadable);
  }

  void add_pdf(std::string rel, std::string link_target, const struct stat& st) {
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > limits_.max_file_bytes) {
      skip(std::move(rel), ScanSkipReason::TooLarge, size);
      return;
    }
    candidates.push_back(Candidate{std::move(rel), std::move(link_target), size, file_time_nanos(st.st_mtim)});
  }

  void entry(const Folder& folder, int dfd, const ListedName& listed, std::vector<Folder>& subfolders) {
    const std::string& name = listed.name;
    if (!text::is_valid_utf8(name)) {
      refused_name(folder, dfd, listed);
      return;
    }
    if (is_ignored_name(name)) return;
    // The mirror and the project's files area live at the top of a linked folder.
    if (folder.depth == 0 && (text::iequals_ascii(name, "Morsella") || text::iequals_ascii(name, "Files")))
      return;

    const bool pdf = is_pdf_name(name);
    std::string rel = folder.prefix + name;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Whatever its name, what could not be looked at may hold known PDFs
      // (a mount point whose file system is gone answers this way).
      if (listed.type == DT_DIR || (listed.type == DT_UNKNOWN && !pdf)) {
        unread_folder(rel + "/");
      } else if (pdf) {
        if (listed.type == DT_UNKNOWN) unread.push_back({rel + "/", rel, ScanSkipReason::Unreadable, std::nullopt});
        unread_pdf(std::move(rel));
      }
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      link(folder, name, std::move(rel), pdf);
    } else if (S_ISREG(st.st_mode)) {
      if (pdf) add_pdf(std::move(rel), {}, st);
    } else if (S_ISDIR(st.st_mode)) {
      if (folder.depth + 1 > limits_.max_depth) {
        // Not entered, but known PDFs may have been moved in there: it is
        // looked into by its bytes when one is missing.
        unread.push_back({rel + "/", rel, ScanSkipReason::TooDeep, rel});
        skip(std::move(rel), ScanSkipReason::TooDeep);
      } else {
        subfolders.push_back(Folder{join(folder.path, name), rel + "/", folder.depth + 1});
      }
    }
    // Pipes, sockets and devices are never PDFs to read.
  }

  // A name that is not valid UTF-8 is never read nor entered: no path of
  // ours can name it. What it holds may be known PDFs under another name (a
  // folder renamed in Latin-1, a copy from a mount with the wrong character
  // set), so a PDF or a folder there is a place not looked at, named by its
  // lossy text, and looked into by its bytes when a known PDF is missing.
  // Hidden and partial names stay left out, as with any name.
  void refused_name(const Folder& folder, int dfd, const ListedName& listed) {
    std::string lossy = text::to_valid_utf8(listed.name);
    const bool pdf = is_pdf_name(lossy);
    const bool ignored = is_ignored_name(lossy);
    std::string raw = folder.prefix + listed.name;
    if (pdf) {
      skip(folder.prefix + lossy, ScanSkipReason::NonUtf8Name);
      if (!ignored) unread.push_back({folder.prefix + lossy, folder.prefix + lossy, ScanSkipReason::NonUtf8Name, std::move(raw)});
      return;
    }
    if (ignored) return;
    bool dir = listed.type == DT_DIR;
    if (listed.type == DT_UNKNOWN) {
      struct stat st {};
      // What cannot be looked at may be a folder as well.
      dir = ::fstatat(dfd, listed.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode);
    }
    if (!dir) return;
    std::string prefix = folder.prefix + lossy + "/";
    unread.push_back({prefix, prefix, ScanSkipReason::NonUtf8Name, std::move(raw)});
    skip(std::move(prefix), ScanSkipReason::NonUtf8Name);
  }

  void link(const Folder& folder, const std::string& name, std::string rel, bool pdf) {
    auto target = canonical_path(join(folder.path, name));
    if (!target) {
      // A link into a folder that cannot be entered leads to a file that
      // may well be there: unread, not outside.
      if (pdf && dangling(target.error()))
        skip(std::move(rel), ScanSkipReason::SymlinkOutside);
      else if (pdf)
        unread_pdf(std::move(rel));
      return;
    }
    struct stat st {};
    if (::stat(target->c_str(), &st) != 0) {
      if (pdf) unread_pdf(std::move(rel));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      skip(std::move(rel), ScanSkipReason::SymlinkDir);  // never followed, whatever its name
    } else if (S_ISREG(st.st_mode) && pdf) {
      if (path_lies_under(*target, root_))
        add_pdf(std::move(rel), std::move(*target), st);
      else
        skip(std::move(rel), ScanSkipReason::SymlinkOutside);
    }
  }

  std::string root_;
  const ScanLimits& limits_;
};

constexpr auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };

}  // namespace

Result<FolderScan, std::error_code> scan_folder(const std::filesystem::path& root,
                                                const ScanLimits& limits,
                                                const std::vector<ScannedFile>& known) {
  MO_TRY_ASSIGN(std::string canonical_root, canonical_path(root.string()));
  Walk walk(std::move(canonical_root), limits);
  MO_TRY(walk.run());

  FolderScan scan;
  std::vector<Candidate>& candidates = walk.candidates;
  std::vector<SkippedPdf>& skipped = walk.skipped;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  if (candidates.size() > limits.max_files) {
    for (size_t i = limits.max_files; i < candidates.size(); ++i)
      skipped.push_back(SkippedPdf{std::move(candidates[i].rel), ScanSkipReason::TooMany, candidates[i].size});
    candidates.resize(limits.max_files);
  }

  // Both sides in path order, so the known files are matched in one merge
  // instead of through a hash table of ten thousand paths.
  std::vector<size_t> known_order(known.size());
  for (size_t i = 0; i < known.size(); ++i) known_order[i] = i;
  std::stable_sort(known_order.begin(), known_order.end(),
                   [&](size_t a, size_t b) { return known[a].path < known[b].path; });
  std::vector<bool> seen(known.size(), false);  // known files found again
  std::vector<size_t> changed_known;             // found again with other bytes
  size_t next_known = 0;

  // Room for every outcome up front: capacity that stays unused is never
  // touched, while growing by copies would touch every page again.
  for (auto* list : {&scan.files, &scan.new_files, &scan.changed_files, &scan.unchanged_files})
    list->reserve(candidates.size());
  for (Candidate& c : candidates) {
    while (next_known < known_order.size() && known[known_order[next_known]].path < c.rel) ++next_known;
    const ScannedFile* before = nullptr;
    size_t before_index = 0;
    if (next_known < known_order.size() && known[known_order[next_known]].path == c.rel) {
      before_index = known_order[next_known];
      before = &known[before_index];
    }
    ScannedFile file{std::move(c.rel), "", c.size, c.mtime};
    if (before && before->size == c.size && before->mtime == c.mtime) {
      file.sha256 = before->sha256;
    } else {
      auto hex = crypto::sha256_file_hex(c.link_target.empty() ? join(walk.root(), file.path) : c.link_target);
      if (!hex) {
        walk.unread_pdf(std::move(file.path), c.size);
        continue;
      }
      file.sha256 = std::move(*hex);
      ++scan.hashed_count;
    }
    if (!before)
      scan.new_files.push_back(file);
    else if (before->sha256 == file.sha256)
      scan.unchanged_files.push_back(file);
    else {
      scan.changed_files.push_back(file);
      changed_known.push_back(before_index);
    }
    if (before) seen[before_index] = true;
    scan.files.push_back(std::move(file));
  }

  // A known file the walk could not look at this time (under a place it
  // could not look at, past the cap, or grown past the size limit) is
  // still there: it is not reported gone.
  std::vector<UnreadPlace>& places = walk.unread;
  for (const SkippedPdf& s : skipped)
    if (s.reason == ScanSkipReason::TooMany)
      places.push_back({s.path, s.path, s.reason, std::nullopt, s.size});
  // By their bytes: two places whose names read alike are both kept.
  {
    std::vector<size_t> order(places.size());
    std::vector<std::string> keys;
    for (size_t i = 0; i < places.size(); ++i) order[i] = i;
    keys.reserve(places.size());
    for (const UnreadPlace& p : places) keys.push_back(p.key());
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return places[a].path != places[b].path ? places[a].path < places[b].path : keys[a] < keys[b];
    });
    std::vector<UnreadPlace> sorted;
    std::unordered_set<std::string> seen_keys;
    for (size_t i : order)
      if (seen_keys.insert(keys[i]).second) sorted.push_back(std::move(places[i]));
    places = std::move(sorted);
  }
  // A file too large is no place to look for others (its path never ends
  // in "/"), but it is not gone either.
  std::unordered_set<std::string_view> too_large;
  for (const SkippedPdf& s : skipped)
    if (s.reason == ScanSkipReason::TooLarge) too_large.insert(s.path);
  // What may hold a known file not found: a folder it could not look into
  // may hold any; a PDF it could not read, any of its size; a place it
  // refused by its name or depth is looked into by its bytes, and holds
  // only what it holds. A known path is text, so it names the bytes it
  // lies under.
  std::vector<HiddenPlace> hidden;
  hidden.reserve(places.size());
  for (const UnreadPlace& p : places) {
    using Holds = HiddenPlace::Holds;
    if (p.raw)
      hidden.push_back({p.shown, p.key(), Holds::Looked, *p.raw, std::nullopt});
    else
      hidden.push_back({p.shown, p.path, p.folder() ? Holds::Any : Holds::OfSize, {}, p.size});
  }
  std::vector<const ScannedFile*> missing_known;
  std::vector<MissingFile> missing;
  for (size_t i : known_order) {
    if (seen[i]) continue;
    if (too_large.contains(known[i].path)) {
      scan.unread_files.push_back(known[i]);
      continue;
    }
    missing_known.push_back(&known[i]);
    missing.push_back({known[i].path, known[i].sha256, known[i].size, known[i].mtime, false, {}, {}, false, {}});
  }
  // Written over: its old bytes may have been moved where the walk did not look.
  for (size_t i : changed_known) {
    missing_known.push_back(&known[i]);
    missing.push_back({known[i].path, known[i].sha256, known[i].size, known[i].mtime, true, {}, {}, false, {}});
  }
  const std::vector<std::optional<Holder>> holders =
      what_holds(walk.root(), hidden, missing,
                 [](std::string_view name, bool folder) { return !is_ignored_name(name) && (folder || is_pdf_name(name)); });
  for (size_t i = 0; i < missing.size(); ++i) {
    const ScannedFile& k = *missing_known[i];
    const std::optional<Holder>& h = holders[i];
    if (h && h->covered)
      scan.unread_files.push_back(k);
    else if (!missing[i].path_seen)
      scan.removed_files.push_back(k);
    if (h)
      scan.held.push_back(
          {k.path, places[h->place].shown, places[h->place].reason, h->covered && hidden[h->place].covers == k.path});
  }
  std::stable_sort(scan.unread_files.begin(), scan.unread_files.end(), by_path);
  std::sort(scan.held.begin(), scan.held.end(), by_path);
  std::vector<std::string> place_paths;
  for (UnreadPlace& p : places) place_paths.push_back(std::move(p.path));
  scan.unread_places = std::move(place_paths);
  std::stable_sort(skipped.begin(), skipped.end(), by_path);
  scan.skipped = std::move(skipped);
  return scan;
}

// ---------------------------------------------------------------- JSON

json::OrderedJson skipped_pdfs_json(const std::vector<SkippedPdf>& skipped) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const SkippedPdf& s : skipped) {
    json::OrderedJson o = json::OrderedJson::object();
    o["path"] = s.path;
    o["reason"] = std::string(scan_skip_reason_text(s.reason));
    o["size"] = json::nullable(s.size);
    // Only where there is a place: every other record reads as it always did.
    if (s.held_by) o["held_by"] = *s.held_by;
    list.push_back(std::move(o));
  }
  return list;
}

std::string serialize_skipped_pdfs(const std::vector<SkippedPdf>& skipped) {
  return json::to_compact(skipped_pdfs_json(skipped));
}

namespace {

json::JResult<SkippedPdf> read_skipped_pdf(json::Reader& r) {
  MO_TRY(r.begin_object("struct SkippedPdf"));
  static constexpr std::array<std::string_view, 4> kKeys = {"path", "reason", "size", "held_by"};
  SkippedPdf s;
  bool seen[4] = {false, false, false, false};
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    auto i = json::enum_index(kKeys, *key);
    if (!i) {
      MO_TRY(r.skip_value());
      continue;
    }
    if (seen[*i]) return fail(r.duplicate_field(*key));
    seen[*i] = true;
    if (*i == 0) {
      MO_TRY_ASSIGN(s.path, r.read_string());
    } else if (*i == 1) {
      MO_TRY_ASSIGN(std::string t, r.read_string());
      auto reason = deserialize_scan_skip_reason(t);
      if (!reason) return fail(r.error_here(reason.error()));
      s.reason = *reason;
    } else if (*i == 2) {
      MO_TRY_ASSIGN(s.size, r.read_opt_u64());
    } else {
      MO_TRY_ASSIGN(s.held_by, r.read_opt_string());
    }
  }
  for (size_t i = 0; i < 2; ++i)
    if (!seen[i]) return fail(r.error_here("missing field `" + std::string(kKeys[i]) + "`"));
  return s;
}

}  // namespace

json::JResult<std::vector<SkippedPdf>> deserialize_skipped_pdfs(std::string_view text) {
  json::Reader r(text);
  MO_TRY(r.begin_array("a sequence"));
  std::vector<SkippedPdf> out;
  for (;;) {
    MO_TRY_ASSIGN(bool more, r.next_element());
    if (!more) break;
    MO_TRY_ASSIGN(SkippedPdf s, read_skipped_pdf(r));
    out.push_back(std::move(s));
  }
  MO_TRY(r.finish());
  return out;
}

}  // namespace mo::sync
