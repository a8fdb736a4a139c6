#include "core/sync/refused_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/crypto.h"
#include "core/base/fd.h"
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

// A folder's name below its parent's, up to the root: a path built only
// for the few files whose content has to be read.
struct PathNode {
  std::shared_ptr<const PathNode> up;
  std::string name;
};

// Opens `parts` below `root` one name at a time, none followed if it is a
// link; the last with `last_flags`.
Fd open_path_below(int root, const std::vector<std::string_view>& parts, int last_flags) {
  Fd dir(::dup(root));
  for (size_t i = 0; i < parts.size() && dir; ++i)
    dir = Fd(open_below(dir.get(), std::string(parts[i]), i + 1 == parts.size() ? last_flags : O_RDONLY | O_DIRECTORY));
  return dir;
}

// One look over every place, stopping at the first place it cannot see into.
// Metadata first: a moved or renamed file is found by its size and time
// without a byte read; only when some sought file is left does it read the
// files of a sought size, each once.
class RefusedLooker {
 public:
  RefusedLooker(int root, const std::vector<SoughtFile>& sought, TakesPart takes_part)
      : root_(root), sought_(sought), takes_part_(takes_part) {
    out.found.resize(sought.size());
    for (size_t i = 0; i < sought.size(); ++i) by_size_.emplace(sought[i].size, i);
    left_ = sought.size();
  }

  RefusedPlacesLook out;

  bool done() const { return left_ == 0 || out.unreadable; }

  void look(const RefusedPlace& place, size_t index) {
    place_ = index;
    // The folders on the way were listed by the walk; none is followed if
    // it became a link since.
    std::vector<std::string_view> parts = text::split_any(place.raw, "/");
    const std::string name(parts.back());
    parts.pop_back();
    Fd dir = open_path_below(root_, parts, O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable();
    auto node = std::make_shared<const PathNode>(PathNode{nullptr, place.raw});
    if (S_ISREG(st.st_mode)) return file(node, st);
    if (!S_ISDIR(st.st_mode)) return;  // a link or a pipe holds no file
    auto top = std::make_shared<Fd>(open_below(dir.get(), name, O_RDONLY | O_DIRECTORY));
    if (!*top) return unreadable();
    folder_tree(std::move(top), std::move(node));
  }

  // The files of a sought size that have another time, read now.
  void read_candidates() {
    for (const Candidate& c : candidates_) {
      if (done()) return;
      std::vector<std::string> names;
      for (const PathNode* n = c.node.get(); n; n = n->up.get()) names.push_back(n->name);
      std::vector<std::string_view> parts;
      for (auto it = names.rbegin(); it != names.rend(); ++it)
        for (std::string_view part : text::split_any(*it, "/")) parts.push_back(part);
      Fd fd = open_path_below(root_, parts, O_RDONLY);
      std::optional<std::string> sha;
      if (fd)
        if (auto hex = crypto::sha256_fd_hex(fd.get())) sha = std::move(*hex);
      auto [from, to] = by_size_.equal_range(c.size);
      for (auto it = from; it != to; ++it)
        // Bytes that cannot be read may be the file's, and any bytes of its
        // size may be those of a file whose bytes were never known.
        if (!out.found[it->second] && (!sha || sought_[it->second].sha256.empty() || *sha == sought_[it->second].sha256))
          found(it->second, c.place);
    }
  }

 private:
  // A folder still to list, below its open parent.
  struct Waiting {
    std::shared_ptr<Fd> parent;
    std::shared_ptr<const PathNode> node;
  };
  // A file of a sought size whose time is not that of any sought file left.
  struct Candidate {
    std::shared_ptr<const PathNode> node;
    uint64_t size;
    size_t place;
  };

  void unreadable() {
    if (!out.unreadable) out.unreadable = place_;
  }

  void found(size_t i, size_t place) {
    out.found[i] = place;
    --left_;
  }

  void file(std::shared_ptr<const PathNode> node, const struct stat& st) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const int64_t mtime = file_time_nanos(st.st_mtim);
    auto [from, to] = by_size_.equal_range(size);
    bool other_time = false;
    for (auto it = from; it != to; ++it) {
      if (out.found[it->second]) continue;
      if (sought_[it->second].mtime == mtime)
        found(it->second, place_);
      else
        other_time = true;
    }
    if (other_time) candidates_.push_back({std::move(node), size, place_});
  }

  // Depth-first under `top`. Each folder waiting to be listed holds its
  // parent open, not itself: a wide folder costs one descriptor, a deep
  // chain only those of the folders still to go back to.
  void folder_tree(std::shared_ptr<Fd> top, std::shared_ptr<const PathNode> node) {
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

  void list(const std::shared_ptr<Fd>& dir, const std::shared_ptr<const PathNode>& node,
            std::vector<Waiting>& waiting) {
    const int copy = ::dup(dir->get());
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
      if (copy >= 0) ::close(copy);
      return unreadable();
    }
    auto listing = list_folder(d);
    if (!listing || !listing->whole) {
      ::closedir(d);
      return unreadable();
    }
    ::closedir(d);
    for (const ListedName& entry : listing->names) {
      if (done()) return;
      const std::string lossy = text::to_valid_utf8(entry.name);
      if (entry.type == DT_LNK) continue;
      auto child = [&] { return std::make_shared<const PathNode>(PathNode{node, entry.name}); };
      if (entry.type == DT_DIR) {
        if (takes_part_(lossy, true)) waiting.push_back({dir, child()});
        continue;
      }
      if (entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable();
      if (S_ISDIR(st.st_mode) && takes_part_(lossy, true)) waiting.push_back({dir, child()});
      if (S_ISREG(st.st_mode) && takes_part_(lossy, false)) file(child(), st);
    }
  }

  int root_;
  const std::vector<SoughtFile>& sought_;
  TakesPart takes_part_;
  std::unordered_multimap<uint64_t, size_t> by_size_;
  std::vector<Candidate> candidates_;
  size_t left_ = 0;
  size_t place_ = 0;
};

}  // namespace

RefusedPlacesLook look_into_refused_places(const std::string& root, const std::vector<RefusedPlace>& places,
                                           const std::vector<SoughtFile>& sought, TakesPart takes_part) {
  RefusedPlacesLook none;
  none.found.resize(sought.size());
  if (sought.empty() || places.empty()) return none;
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    none.unreadable = 0;
    return none;
  }
  RefusedLooker looker(top.get(), sought, takes_part);
  for (size_t i = 0; i < places.size() && !looker.done(); ++i) looker.look(places[i], i);
  looker.read_candidates();
  return std::move(looker.out);
}

}  // namespace mo::sync
