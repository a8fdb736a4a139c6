#include "core/sync/held_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/sync/folder_listing.h"
#include "core/sync/scan.h"

namespace mo::sync {

namespace {

int open_below(int dir, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A folder's name below its parent's, up to the place (whose node holds the
// place's whole path): a path built only for the few files that are found
// or whose content has to be read.
struct PathNode {
  PathNode(std::shared_ptr<PathNode> parent, std::string n) : up(std::move(parent)), name(std::move(n)) {}
  // A chain as deep as the folders go is let go of one link at a time: freed
  // by recursion, a deep one would overflow the stack.
  ~PathNode() {
    std::shared_ptr<PathNode> next = std::move(up);
    while (next && next.use_count() == 1) {
      std::shared_ptr<PathNode> above = std::move(next->up);
      next = std::move(above);
    }
  }
  PathNode(const PathNode&) = delete;
  PathNode& operator=(const PathNode&) = delete;

  std::shared_ptr<PathNode> up;
  std::string name;
};
using NodePtr = std::shared_ptr<PathNode>;

std::string raw_path(const PathNode* node) {
  std::vector<const std::string*> names;
  size_t bytes = 0;
  for (; node; node = node->up.get()) {
    names.push_back(&node->name);
    bytes += node->name.size() + 1;
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out.push_back('/');
    out.append(**it);
  }
  return out;
}

// Opens `raw` below `root` one name at a time, none followed if it is a
// link; the last with `last_flags`.
Fd open_path_below(int root, std::string_view raw, int last_flags) {
  const std::vector<std::string_view> parts = text::split_any(raw, "/");
  Fd dir(::dup(root));
  for (size_t i = 0; i < parts.size() && dir; ++i)
    dir = Fd(open_below(dir.get(), std::string(parts[i]), i + 1 == parts.size() ? last_flags : O_RDONLY | O_DIRECTORY));
  return dir;
}

// One look over the refused places, stopping at the first it cannot see
// into. Listing them, a file is known by who it is, by when it was made, by
// its name, or by its size and time without a byte read; only when some
// sought file is left does it read the files of a sought size, each once.
class Looker {
 public:
  Looker(int root, const std::vector<MissingFile>& missing, const std::vector<size_t>& sought, TakesPart takes_part)
      : root_(root), missing_(missing), sought_(sought), takes_part_(takes_part) {
    found.resize(sought.size());
    found_file.resize(sought.size());
    by_bytes.resize(sought.size());
    maybe.resize(sought.size());
    for (size_t i = 0; i < sought.size(); ++i) {
      const MissingFile& m = missing[sought[i]];
      by_size_.emplace(m.size, i);
      if (m.who && m.who->ino != 0) by_inode_.emplace(m.who->ino, i);
      if (m.by_name) {
        const size_t slash = m.path.rfind('/');
        by_name_.emplace(m.path.substr(slash == std::string_view::npos ? 0 : slash + 1), i);
      }
      if (m.seen_at) by_seen_.push_back(i);
    }
    left_ = sought.size();
  }

  // Per sought file: the place found holding it, and the file there.
  std::vector<std::optional<size_t>> found;
  std::vector<std::optional<FoundFile>> found_file;
  std::vector<bool> by_bytes;
  // Per sought file not found so: the first file that may be it.
  std::vector<std::optional<std::pair<size_t, FoundFile>>> maybe;
  // A place with something inside it that could not be looked at (a folder
  // that cannot be listed, the place gone from under its name): it may hold
  // any file.
  std::optional<size_t> unreadable;

  bool done() const { return left_ == 0 || unreadable; }

  // The file each sought file was last found as, if it is still there and
  // still holds it: then nothing else need be looked at for it.
  void look_where_last_found(const std::vector<HiddenPlace>& places, const std::vector<size_t>& refused) {
    for (size_t i = 0; i < sought_.size(); ++i) {
      const std::string_view raw = missing_[sought_[i]].found_at;
      if (raw.empty() || found[i]) continue;
      for (size_t r : refused) {
        if (!at_or_below(raw, places[r].raw) || !takes_part_below(raw, places[r].raw)) continue;
        const size_t slash = raw.rfind('/');
        Fd dir = slash == std::string_view::npos ? Fd(::dup(root_))
                                                 : open_path_below(root_, raw.substr(0, slash), O_RDONLY | O_DIRECTORY);
        struct stat st {};
        int64_t born = 0;
        const std::string name(raw.substr(slash == std::string_view::npos ? 0 : slash + 1));
        if (dir && stat_with_birth(dir.get(), name.c_str(), st, born) && S_ISREG(st.st_mode)) {
          place_ = r;
          file(nullptr, std::string(raw), st, born);
          // What may be it is enough to hold it, as it would be at the end.
          if (!found[i] && maybe[i]) {
            auto [at, file] = std::move(*maybe[i]);
            maybe[i].reset();
            take(i, at, std::move(file));
          }
        }
        break;
      }
    }
  }

  void look(const std::string& raw, size_t index) {
    place_ = index;
    // The folders on the way were listed by the walk; none is followed if
    // it became a link since.
    const size_t slash = raw.rfind('/');
    const std::string name = raw.substr(slash == std::string::npos ? 0 : slash + 1);
    Fd dir = slash == std::string::npos ? Fd(::dup(root_))
                                        : open_path_below(root_, std::string_view(raw).substr(0, slash),
                                                          O_RDONLY | O_DIRECTORY);
    struct stat st {};
    int64_t born = 0;
    if (!dir || !stat_with_birth(dir.get(), name.c_str(), st, born)) return see_unreadable();
    if (S_ISREG(st.st_mode)) return file(nullptr, raw, st, born);
    if (!S_ISDIR(st.st_mode)) return;  // a link or a pipe holds no file
    auto top = std::make_shared<Fd>(open_below(dir.get(), name, O_RDONLY | O_DIRECTORY));
    if (!*top) return see_unreadable();
    folder_tree(std::move(top), std::make_shared<PathNode>(nullptr, raw));
  }

  // The files of a sought size that have another time, read now.
  void read_candidates() {
    for (const Candidate& c : candidates_) {
      if (done()) return;
      const std::string raw = raw_path(c.node.get());
      test_hook(kHookRefusedLookReading);
      // Never blocks on what was swapped in since the listing (a pipe), and
      // reads only a regular file.
      Fd fd = open_path_below(root_, raw, O_RDONLY | O_NONBLOCK);
      std::optional<std::string> sha;
      if (fd)
        if (auto hex = crypto::sha256_fd_hex(fd.get())) sha = std::move(*hex);
      auto [from, to] = by_size_.equal_range(c.size);
      for (auto it = from; it != to; ++it) {
        const std::string_view known = missing_[sought_[it->second]].sha256;
        // Bytes that cannot be read may be the file's, and any bytes of its
        // size may be those of a file whose bytes were never known.
        if (!found[it->second] && (!sha || known.empty() || *sha == known))
          take(it->second, c.place, FoundFile{raw, c.who}, true);
      }
    }
  }

 private:
  // A folder still to list, below its open parent.
  struct Waiting {
    std::shared_ptr<Fd> parent;
    NodePtr node;
  };
  // A file of a sought size whose time is not that of any sought file left.
  struct Candidate {
    NodePtr node;
    uint64_t size;
    size_t place;
    FileIdentity who;
  };

  // `raw` itself, or a path below it.
  static bool at_or_below(std::string_view path, std::string_view raw) {
    return path.starts_with(raw) && (path.size() == raw.size() || path[raw.size()] == '/');
  }
  // Every name below the place takes part in the walk's sync.
  bool takes_part_below(std::string_view raw, std::string_view place) const {
    if (raw.size() == place.size()) return true;
    const std::vector<std::string_view> names = text::split_any(raw.substr(place.size() + 1), "/");
    for (size_t i = 0; i < names.size(); ++i)
      if (!takes_part_(text::to_valid_utf8(names[i]), i + 1 < names.size())) return false;
    return true;
  }

  void see_unreadable() {
    if (!unreadable) unreadable = place_;
  }

  void take(size_t i, size_t place, FoundFile file, bool bytes = false) {
    found[i] = place;
    found_file[i] = std::move(file);
    by_bytes[i] = bytes;
    --left_;
  }

  // A regular file of a place, named `node_name` below `folder`'s node (none
  // for a place that is a file: its whole path is then `node_name`).
  void file(const NodePtr& folder, const std::string& node_name, const struct stat& st, int64_t born) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const int64_t mtime = file_time_nanos(st.st_mtim);
    const FileIdentity who = identity_of(st, born);
    // Made, and asked, only for a file that is one sought or may be.
    NodePtr self;
    auto node = [&] {
      if (!self) self = std::make_shared<PathNode>(folder, node_name);
      return self;
    };
    std::optional<std::string> raw;
    auto take_here = [&](size_t i, bool bytes = false) {
      if (!raw) raw = raw_path(node().get());
      take(i, place_, FoundFile{*raw, who}, bytes);
    };
    // Moved here, and edited in place since or not: the same file.
    auto [ifrom, ito] = by_inode_.equal_range(who.ino);
    for (auto it = ifrom; it != ito; ++it)
      if (!found[it->second] && same_file(*missing_[sought_[it->second]].who, who)) take_here(it->second);
    // Put here since it was last seen at its path: renamed here and saved
    // anew by an editor, nothing else of it may be left. Nothing tells when
    // it was last seen: a file of its name may be it. Either may be it, and
    // is named unless a file found later is it by who it is or its bytes.
    auto maybe_here = [&](size_t i) {
      if (found[i] || maybe[i]) return;
      if (!raw) raw = raw_path(node().get());
      maybe[i] = std::make_pair(place_, FoundFile{*raw, who});
    };
    if (!by_seen_.empty()) {
      const int64_t made = made_or_changed(st, born);
      for (size_t i : by_seen_)
        if (made >= *missing_[sought_[i]].seen_at) maybe_here(i);
    }
    if (!by_name_.empty()) {
      const size_t slash = node_name.rfind('/');
      auto [nfrom, nto] = by_name_.equal_range(std::string_view(node_name).substr(slash == std::string::npos ? 0 : slash + 1));
      for (auto it = nfrom; it != nto; ++it) maybe_here(it->second);
    }
    // Its size and time, to the nanosecond: a move or rename keeps both, and
    // no other file has them. A time in whole seconds (a file system that
    // keeps no finer, an archive's) is shared by many: the bytes tell.
    auto [from, to] = by_size_.equal_range(size);
    bool to_read = false;
    for (auto it = from; it != to; ++it) {
      if (found[it->second]) continue;
      if (missing_[sought_[it->second]].mtime == mtime && mtime % 1'000'000'000 != 0)
        take_here(it->second, true);
      else
        to_read = true;
    }
    if (to_read) candidates_.push_back({node(), size, place_, who});
  }

  // Depth-first under `top`. Each folder waiting to be listed holds its
  // parent open, not itself: a wide folder costs one descriptor, a deep
  // chain only those of the folders still to go back to.
  void folder_tree(std::shared_ptr<Fd> top, NodePtr node) {
    std::vector<Waiting> waiting;
    std::shared_ptr<Fd> dir = std::move(top);
    for (;;) {
      list(dir, node, waiting);
      if (done() || waiting.empty()) return;
      Waiting next = std::move(waiting.back());
      waiting.pop_back();
      dir = std::make_shared<Fd>(open_below(next.parent->get(), next.node->name, O_RDONLY | O_DIRECTORY));
      node = std::move(next.node);
      if (!*dir) return see_unreadable();
    }
  }

  void list(const std::shared_ptr<Fd>& dir, const NodePtr& node, std::vector<Waiting>& waiting) {
    const int copy = ::dup(dir->get());
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
      if (copy >= 0) ::close(copy);
      return see_unreadable();
    }
    auto listing = list_folder(d);
    ::closedir(d);
    if (!listing || !listing->whole) return see_unreadable();
    for (const ListedName& entry : listing->names) {
      if (done()) return;
      // The name as text; made anew only when it is not.
      std::string made_text;
      std::string_view lossy = entry.name;
      if (!text::is_valid_utf8(entry.name)) lossy = made_text = text::to_valid_utf8(entry.name);
      if (entry.type == DT_LNK) continue;
      auto child = [&] { return std::make_shared<PathNode>(node, entry.name); };
      if (entry.type == DT_DIR) {
        if (takes_part_(lossy, true)) waiting.push_back({dir, child()});
        continue;
      }
      if (entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
      struct stat st {};
      int64_t born = 0;
      if (!stat_with_birth(dir->get(), entry.name.c_str(), st, born)) return see_unreadable();
      if (S_ISDIR(st.st_mode) && takes_part_(lossy, true)) waiting.push_back({dir, child()});
      if (S_ISREG(st.st_mode) && takes_part_(lossy, false)) file(node, entry.name, st, born);
    }
  }

  int root_;
  const std::vector<MissingFile>& missing_;
  const std::vector<size_t>& sought_;  // into missing_, per sought file
  TakesPart takes_part_;
  std::unordered_multimap<uint64_t, size_t> by_size_;
  std::unordered_multimap<uint64_t, size_t> by_inode_;
  std::unordered_multimap<std::string_view, size_t> by_name_;
  std::vector<size_t> by_seen_;  // those whose time last seen is known
  std::vector<Candidate> candidates_;
  size_t left_ = 0;
  size_t place_ = 0;
};

// The place whose cover the path lies in: the path itself, then the whole
// folder, then its folders from the top down.
std::optional<size_t> covering(const std::unordered_map<std::string_view, size_t>& cover_at, std::string_view path) {
  if (auto it = cover_at.find(path); it != cover_at.end()) return it->second;
  if (auto it = cover_at.find(std::string_view()); it != cover_at.end()) return it->second;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (auto it = cover_at.find(path.substr(0, slash + 1)); it != cover_at.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::vector<std::optional<Holder>> what_holds(const std::string& root, const std::vector<HiddenPlace>& places,
                                              const std::vector<MissingFile>& missing, TakesPart takes_part) {
  std::vector<std::optional<Holder>> out(missing.size());
  if (missing.empty() || places.empty()) return out;
  using Holds = HiddenPlace::Holds;
  std::unordered_map<std::string_view, size_t> cover_at;
  std::optional<size_t> any;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].covers) cover_at.emplace(*places[i].covers, i);
    if (places[i].holds == Holds::Any && !any) any = i;
  }
  std::vector<size_t> left;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (!missing[i].path_seen)
      if (auto at = covering(cover_at, missing[i].path)) {
        out[i] = Holder{*at, true, std::nullopt, false};
        continue;
      }
    left.push_back(i);
  }
  if (left.empty()) return out;
  // A place that could not be looked into may hold any of them.
  if (any) {
    for (size_t i : left) out[i] = Holder{*any, false, std::nullopt, false};
    return out;
  }
  std::vector<size_t> refused;
  for (size_t i = 0; i < places.size(); ++i)
    if (places[i].holds == Holds::Looked) refused.push_back(i);
  if (!refused.empty()) {
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
      for (size_t i : left) out[i] = Holder{refused.front(), false, std::nullopt, false};
      return out;
    }
    Looker looker(top.get(), missing, left, takes_part);
    looker.look_where_last_found(places, refused);
    for (size_t r = 0; r < refused.size() && !looker.done(); ++r) looker.look(places[refused[r]].raw, refused[r]);
    looker.read_candidates();
    for (size_t k = 0; k < left.size(); ++k) {
      if (looker.found[k])
        out[left[k]] = Holder{*looker.found[k], false, std::move(looker.found_file[k]), looker.by_bytes[k]};
      else if (looker.maybe[k])
        out[left[k]] = Holder{looker.maybe[k]->first, false, std::move(looker.maybe[k]->second), false};
      else if (looker.unreadable)
        out[left[k]] = Holder{*looker.unreadable, false, std::nullopt, false};
    }
  }
  for (size_t i : left) {
    if (out[i]) continue;
    for (size_t p = 0; p < places.size(); ++p)
      if (places[p].holds == Holds::OfSize && (!places[p].size || *places[p].size == missing[i].size)) {
        out[i] = Holder{p, false, std::nullopt, false};
        break;
      }
  }
  return out;
}

}  // namespace mo::sync
