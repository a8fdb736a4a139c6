#include "core/sync/refused_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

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

// One look over every place, stopping at the first place it cannot see into.
class RefusedLooker {
 public:
  RefusedLooker(const std::vector<SoughtFile>& sought, TakesPart takes_part)
      : sought_(sought), takes_part_(takes_part) {
    out.found.resize(sought.size());
    for (size_t i = 0; i < sought.size(); ++i) by_size_.emplace(sought[i].size, i);
    left_ = sought.size();
  }

  RefusedPlacesLook out;

  bool done() const { return left_ == 0 || out.unreadable; }

  void look(int root, const RefusedPlace& place, size_t index) {
    place_ = index;
    // The folders on the way were listed by the walk; none is followed if
    // it became a link since.
    Fd dir(::dup(root));
    std::string_view rest = place.raw;
    for (size_t slash = rest.find('/'); slash != std::string_view::npos && dir; slash = rest.find('/')) {
      dir = Fd(open_below(dir.get(), std::string(rest.substr(0, slash)), O_RDONLY | O_DIRECTORY));
      rest.remove_prefix(slash + 1);
    }
    const std::string name(rest);
    struct stat st {};
    if (!dir || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable();
    if (S_ISREG(st.st_mode)) return file(dir.get(), name, st);
    if (!S_ISDIR(st.st_mode)) return;  // a link or a pipe holds no file
    auto top = std::make_shared<Fd>(open_below(dir.get(), name, O_RDONLY | O_DIRECTORY));
    if (!*top) return unreadable();
    folder_tree(std::move(top));
  }

 private:
  // A folder still to list, below its open parent.
  struct Waiting {
    std::shared_ptr<Fd> parent;
    std::string name;
  };

  void unreadable() {
    if (!out.unreadable) out.unreadable = place_;
  }

  void file(int dir, const std::string& name, const struct stat& st) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const int64_t mtime = file_time_nanos(st.st_mtim);
    auto [from, to] = by_size_.equal_range(size);
    std::optional<std::string> sha;
    bool hashed = false;
    for (auto it = from; it != to; ++it) {
      const size_t i = it->second;
      if (out.found[i]) continue;
      bool holds = sought_[i].mtime == mtime;
      if (!holds) {
        if (!hashed) {
          hashed = true;
          Fd fd(open_below(dir, name, O_RDONLY));
          if (fd)
            if (auto hex = crypto::sha256_fd_hex(fd.get())) sha = std::move(*hex);
        }
        // Bytes that cannot be read may be the file's.
        holds = !sha || *sha == sought_[i].sha256;
      }
      if (holds) {
        out.found[i] = place_;
        --left_;
      }
    }
  }

  // Depth-first under `top`. Each folder waiting to be listed holds its
  // parent open, not itself: a wide folder costs one descriptor, a deep
  // chain only those of the folders still to go back to.
  void folder_tree(std::shared_ptr<Fd> top) {
    std::vector<Waiting> waiting;
    std::shared_ptr<Fd> dir = std::move(top);
    for (;;) {
      list(dir, waiting);
      if (done() || waiting.empty()) return;
      Waiting next = std::move(waiting.back());
      waiting.pop_back();
      dir = std::make_shared<Fd>(open_below(next.parent->get(), next.name, O_RDONLY | O_DIRECTORY));
      if (!*dir) return unreadable();
    }
  }

  void list(const std::shared_ptr<Fd>& dir, std::vector<Waiting>& waiting) {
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
      if (entry.type == DT_DIR) {
        if (takes_part_(lossy, true)) waiting.push_back({dir, entry.name});
        continue;
      }
      if (entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable();
      if (S_ISDIR(st.st_mode) && takes_part_(lossy, true)) waiting.push_back({dir, entry.name});
      if (S_ISREG(st.st_mode) && takes_part_(lossy, false)) file(dir->get(), entry.name, st);
    }
  }

  const std::vector<SoughtFile>& sought_;
  TakesPart takes_part_;
  std::unordered_multimap<uint64_t, size_t> by_size_;
  size_t left_ = 0;
  size_t place_ = 0;
};

}  // namespace

RefusedPlacesLook look_into_refused_places(const std::string& root, const std::vector<RefusedPlace>& places,
                                           const std::vector<SoughtFile>& sought, TakesPart takes_part) {
  RefusedLooker looker(sought, takes_part);
  if (sought.empty() || places.empty()) return std::move(looker.out);
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    looker.out.unreadable = 0;
    return std::move(looker.out);
  }
  for (size_t i = 0; i < places.size() && !looker.done(); ++i) looker.look(top.get(), places[i], i);
  return std::move(looker.out);
}

}  // namespace mo::sync
