#include "core/sync/refused_places.h"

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

// When the file `name` in `dir` (or the open file `dir` itself, with an
// empty name) was made; 0 when the file system does not say.
int64_t birth_time(int dir, const char* name) {
  struct stat st {};
  int64_t born = 0;
  return stat_with_birth(dir, name, st, born) ? born : 0;
}

// `raw` itself, or a path below it.
bool at_or_below(std::string_view path, std::string_view raw) {
  return path.starts_with(raw) && (path.size() == raw.size() || path[raw.size()] == '/');
}

// One look over every place, stopping at the first place it cannot see into.
// The files sought were last found as come first; then, listing the places,
// a file is known by its inode or by its size and time without a byte read;
// only when some sought file is left does it read the files of a sought
// size, each once.
class RefusedLooker {
 public:
  RefusedLooker(int root, const std::vector<SoughtFile>& sought, TakesPart takes_part)
      : root_(root), sought_(sought), takes_part_(takes_part) {
    out.found.resize(sought.size());
    out.found_file.resize(sought.size());
    for (size_t i = 0; i < sought.size(); ++i) {
      by_size_.emplace(sought[i].size, i);
      if (sought[i].last_found) by_inode_.emplace(sought[i].last_found->ino, Known{i, sought[i].last_found->identity()});
      if (sought[i].known) by_inode_.emplace(sought[i].known->ino, Known{i, *sought[i].known});
      if (!sought[i].name.empty()) by_name_.emplace(sought[i].name, i);
      if (sought[i].seen_at) {
        by_seen_.push_back(i);
        seen_first_ = by_seen_.size() == 1 ? sought[i].seen_at : std::min(seen_first_, sought[i].seen_at);
      }
    }
    left_ = sought.size();
  }

  RefusedPlacesLook out;

  bool done() const { return left_ == 0 || out.unreadable; }

  // The file each sought file was last found as, if it is still there in a
  // place: the same file, or the one an editor saved in its stead.
  void look_where_last_found(const std::vector<RefusedPlace>& places) {
    for (size_t i = 0; i < sought_.size(); ++i) {
      const FoundFile* last = sought_[i].last_found;
      if (!last || out.found[i]) continue;
      for (size_t p = 0; p < places.size(); ++p) {
        if (!at_or_below(last->raw, places[p].raw) || !takes_part_below(last->raw, places[p].raw)) continue;
        const size_t slash = last->raw.rfind('/');
        Fd dir = slash == std::string::npos ? Fd(::dup(root_))
                                            : open_path_below(root_, std::string_view(last->raw).substr(0, slash),
                                                              O_RDONLY | O_DIRECTORY);
        struct stat st {};
        const std::string name = last->raw.substr(slash == std::string::npos ? 0 : slash + 1);
        if (dir && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          found(i, p, FoundFile{last->raw, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                birth_time(dir.get(), name.c_str())});
        break;
      }
    }
  }

  void look(const RefusedPlace& place, size_t index) {
    place_ = index;
    // The folders on the way were listed by the walk; none is followed if
    // it became a link since.
    const size_t slash = place.raw.rfind('/');
    const std::string name = place.raw.substr(slash == std::string::npos ? 0 : slash + 1);
    Fd dir = slash == std::string::npos
                 ? Fd(::dup(root_))
                 : open_path_below(root_, std::string_view(place.raw).substr(0, slash), O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable();
    if (S_ISREG(st.st_mode)) return file(nullptr, place.raw, dir.get(), name, st);
    auto node = std::make_shared<PathNode>(nullptr, place.raw);
    if (!S_ISDIR(st.st_mode)) return;  // a link or a pipe holds no file
    auto top = std::make_shared<Fd>(open_below(dir.get(), name, O_RDONLY | O_DIRECTORY));
    if (!*top) return unreadable();
    folder_tree(std::move(top), std::move(node));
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
      for (auto it = from; it != to; ++it)
        // Bytes that cannot be read may be the file's, and any bytes of its
        // size may be those of a file whose bytes were never known.
        if (!out.found[it->second] && (!sha || sought_[it->second].sha256.empty() || *sha == sought_[it->second].sha256))
          found(it->second, c.place, FoundFile{raw, c.dev, c.ino, sha ? birth_time(fd.get(), "") : 0});
    }
  }

 private:
  // A folder still to list, below its open parent.
  struct Waiting {
    std::shared_ptr<Fd> parent;
    NodePtr node;
  };
  // A sought file by one identity it is known by.
  struct Known {
    size_t sought;
    FileIdentity who;
  };
  // A file of a sought size whose time is not that of any sought file left.
  struct Candidate {
    NodePtr node;
    uint64_t size;
    size_t place;
    uint64_t dev, ino;
  };

  // Every name below the place takes part in the walk's sync.
  bool takes_part_below(std::string_view raw, std::string_view place) const {
    if (raw.size() == place.size()) return true;
    const std::vector<std::string_view> names = text::split_any(raw.substr(place.size() + 1), "/");
    for (size_t i = 0; i < names.size(); ++i)
      if (!takes_part_(text::to_valid_utf8(names[i]), i + 1 < names.size())) return false;
    return true;
  }

  void unreadable() {
    if (!out.unreadable) out.unreadable = place_;
  }

  void found(size_t i, size_t place, FoundFile file) {
    out.found[i] = place;
    out.found_file[i] = std::move(file);
    --left_;
  }

  // A regular file of a place: `name` in the open folder `dir`, named
  // `node_name` below `folder`'s node (none for a place that is a file: its
  // whole path is then `node_name`).
  void file(const NodePtr& folder, const std::string& node_name, int dir, const std::string& name,
            const struct stat& st) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const int64_t mtime = file_time_nanos(st.st_mtim);
    const auto dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
    // Made, and asked, only for a file that is one sought or may be.
    NodePtr self;
    auto node = [&] {
      if (!self) self = std::make_shared<PathNode>(folder, node_name);
      return self;
    };
    std::optional<std::string> raw;
    std::optional<int64_t> born;
    auto birth = [&] {
      if (!born) born = birth_time(dir, name.c_str());
      return *born;
    };
    auto take = [&](size_t i) {
      if (!raw) raw = raw_path(node().get());
      found(i, place_, FoundFile{*raw, dev, ino, birth()});
    };
    // Moved here, or edited in place since it was last found: the same file.
    auto [ifrom, ito] = by_inode_.equal_range(ino);
    for (auto it = ifrom; it != ito; ++it) {
      const Known& k = it->second;
      if (!out.found[k.sought] && same_file(k.who, FileIdentity{dev, ino, birth()})) take(k.sought);
    }
    // Saved anew by an editor, then moved here: its name is all it kept.
    if (!by_name_.empty()) {
      auto [nfrom, nto] = by_name_.equal_range(name);
      for (auto it = nfrom; it != nto; ++it)
        if (!out.found[it->second]) take(it->second);
    }
    // Made since it was last seen at its path: renamed here and saved anew
    // by an editor, nothing else of it is left. Changed no later than then,
    // it was made no later either.
    if (!by_seen_.empty() && file_time_nanos(st.st_ctim) >= seen_first_) {
      const int64_t made = made_or_changed(st, birth());
      for (size_t i : by_seen_)
        if (!out.found[i] && made >= sought_[i].seen_at) take(i);
    }
    auto [from, to] = by_size_.equal_range(size);
    bool other_time = false;
    for (auto it = from; it != to; ++it) {
      if (out.found[it->second]) continue;
      if (sought_[it->second].mtime == mtime)
        take(it->second);
      else
        other_time = true;
    }
    if (other_time) candidates_.push_back({node(), size, place_, dev, ino});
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
      if (!*dir) return unreadable();
    }
  }

  void list(const std::shared_ptr<Fd>& dir, const NodePtr& node, std::vector<Waiting>& waiting) {
    const int copy = ::dup(dir->get());
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
      if (copy >= 0) ::close(copy);
      return unreadable();
    }
    auto listing = list_folder(d);
    ::closedir(d);
    if (!listing || !listing->whole) return unreadable();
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
      if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable();
      if (S_ISDIR(st.st_mode) && takes_part_(lossy, true)) waiting.push_back({dir, child()});
      if (S_ISREG(st.st_mode) && takes_part_(lossy, false)) file(node, entry.name, dir->get(), entry.name, st);
    }
  }

  int root_;
  const std::vector<SoughtFile>& sought_;
  TakesPart takes_part_;
  std::unordered_multimap<uint64_t, size_t> by_size_;
  std::unordered_multimap<uint64_t, Known> by_inode_;
  std::unordered_multimap<std::string_view, size_t> by_name_;
  // The sought files whose time last seen is known, and the earliest.
  std::vector<size_t> by_seen_;
  int64_t seen_first_ = 0;
  std::vector<Candidate> candidates_;
  size_t left_ = 0;
  size_t place_ = 0;
};

}  // namespace

RefusedPlacesLook look_into_refused_places(const std::string& root, const std::vector<RefusedPlace>& places,
                                           const std::vector<SoughtFile>& sought, TakesPart takes_part) {
  RefusedPlacesLook none;
  none.found.resize(sought.size());
  none.found_file.resize(sought.size());
  if (sought.empty() || places.empty()) return none;
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    none.unreadable = 0;
    return none;
  }
  RefusedLooker looker(top.get(), sought, takes_part);
  looker.look_where_last_found(places);
  for (size_t i = 0; i < places.size() && !looker.done(); ++i) looker.look(places[i], i);
  looker.read_candidates();
  return std::move(looker.out);
}

}  // namespace mo::sync
