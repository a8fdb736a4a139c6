/*
 * Watches a folder and the folders below it through inotify and turns bursts of changes into
 * single signals. The starter puts watches on the relevant folders, then hands the inotify
 * descriptor and the tree to a thread. There the tree decodes raw events into full paths and keeps
 * its map from watch numbers to folders in step, and the relevance rule decides which events reach
 * the debounce. A signal goes out once the debounce is due. The thread ends when it is stopped,
 * the folder goes, watching fails or nobody receives the signals any more.
 */
#include "core/sync/folder_watch.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/sync/scan.h"

namespace mo::sync {

namespace {

// What is watched: every change to a folder's entries or a file's content,
// never reads (opening, reading and closing unchanged files).
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

// A failed stat, whatever its cause, counts as no directory, which the thread reports as the
// folder being gone.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty name gives the folder's path with a closing "/", the prefix forget_tree matches
// against.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- relevance

bool is_relevant_watch_path(std::string_view root, std::string_view path,
                            const std::vector<std::string>& ignored_top_names) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  std::string_view rel;
  if (path == root) return true;
  if (root == "/") {
    rel = path.substr(1);
  } else if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    // The "/" is checked so that a sibling sharing the prefix stays out: for root "/a/b", "/a/b/c"
    // gives "c", while "/a/bc" counts as outside.
    rel = path.substr(root.size() + 1);
  } else {
    return true;  // outside the folder
  }
  bool first = true;
  for (std::string_view part : text::split_any(rel, "/")) {
    if (part.empty()) continue;
    // The caller's names apply to the first part only: with "Files" in the list, "files/x" is
    // ignored but "docs/files/x" is not on that account. The general name rule below applies at
    // each level.
    if (first) {
      first = false;
      for (const std::string& name : ignored_top_names)
        if (text::iequals_ascii(part, name)) return false;
    }
    if (is_ignored_name(text::to_valid_utf8(part))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- settling

void WatchDebounce::relevant_event(uint64_t now_ms) {
  if (!first_) first_ = now_ms;
  last_ = now_ms;
}

// With a quiet period of 500 ms and a maximum delay of 5000, events at 0, 400 and 800 are due at
// 1300; if they keep coming every 400 ms, the signal is due at 5000 all the same. A clock that
// steps back counts as no time passed.
bool WatchDebounce::due(uint64_t now_ms) const {
  if (!first_) return false;
  auto since = [&](uint64_t t) { return Millis(now_ms >= t ? now_ms - t : 0); };
  return since(last_) >= settings_.quiet_period || since(*first_) >= settings_.max_delay;
}

Millis WatchDebounce::wait_at(uint64_t now_ms) const {
  if (!first_) return settings_.poll_interval;
  auto after = [](uint64_t t, Millis d) {
    uint64_t add = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
    return t > UINT64_MAX - add ? UINT64_MAX : t + add;
  };
  // The earlier of the two moments due() tests, so the thread wakes when one is reached. In the
  // example above, at 1000 that leaves 300 ms, unless the poll interval is shorter. Sums that
  // would overflow stay at the largest value.
  uint64_t moment = std::min(after(last_, settings_.quiet_period), after(*first_, settings_.max_delay));
  Millis left(moment > now_ms ? moment - now_ms : 0);
  return std::min(left, settings_.poll_interval);
}

// ---------------------------------------------------------------- the tree

InotifyTree::InotifyTree(int inotify_fd, std::string root, std::vector<std::string> ignored_top_names,
                         AddWatchFn add_watch)
    : fd_(inotify_fd),
      root_(std::move(root)),
      ignored_(std::move(ignored_top_names)),
      add_watch_(add_watch ? add_watch : +[](int fd, const char* path, uint32_t mask) {
        return ::inotify_add_watch(fd, path, mask);
      }) {}

// Walks with a list of its own instead of recursion. When `found` is given it receives the path of
// each entry listed, files too; whether they matter is judged later by the thread.
Result<Unit, WatchError> InotifyTree::watch_tree(const std::string& dir, std::vector<std::string>* found) {
  std::vector<std::string> todo{dir};
  while (!todo.empty()) {
    std::string d = std::move(todo.back());
    todo.pop_back();
    // Folders whose changes never matter are not watched at all: the
    // mirror's own folder and hidden ones can be large.
    if (d != root_ && !is_relevant_watch_path(root_, d, ignored_)) continue;
    // The watch goes on before the listing, so nothing made in between is missed.
    int wd = add_watch_(fd_, d.c_str(), kWatchMask);
    if (wd < 0) {
      int err = errno;
      bool gone = err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP;
      // A subfolder that vanished or cannot be entered is passed over. Other errors, such as no
      // watches left (ENOSPC), fail the walk, since part of the tree would otherwise go unwatched
      // without a word.
      if (d == root_ || !gone) return fail(WatchError::io(errno_text(err)));
      continue;
    }
    // inotify gives the same number again for a folder it already watches, so a second walk
    // refreshes the path instead of adding an entry.
    dirs_[wd] = d;
    DIR* listing = ::opendir(d.c_str());
    if (!listing) continue;
    while (dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = join(d, name);
      bool folder = e->d_type == DT_DIR;
      // Some file systems give no type. lstat keeps a link to a folder from being walked, in line
      // with the watch mask.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (folder) todo.push_back(p);
      if (found) found->push_back(std::move(p));
    }
    ::closedir(listing);
  }
  return Unit{};
}

// A folder moved away would go on reporting under its old path. If it only moved within the tree,
// its IN_MOVED_TO event has it watched again under the new one.
void InotifyTree::forget_tree(const std::string& dir) {
  std::string below = join(dir, "");
  std::erase_if(dirs_, [&](const auto& entry) {
    const auto& [wd, path] = entry;
    bool inside = path == dir || path.starts_with(below);
    if (inside) ::inotify_rm_watch(fd_, wd);
    return inside;
  });
}

std::string InotifyTree::full_path(int wd, std::string_view name) const {
  auto it = dirs_.find(wd);
  if (it == dirs_.end()) return {};
  return name.empty() ? it->second : join(it->second, name);
}

InotifyTree::Batch InotifyTree::decode(std::span<const char> bytes) {
  Batch batch;
  size_t off = 0;
  while (off + sizeof(inotify_event) <= bytes.size()) {
    inotify_event ev;
    // Copied out because the buffer promises no alignment for the struct. The name after it is
    // padded with NULs and `len` counts the padding: "a.txt" takes 16 bytes, so the event is 32 in
    // all.
    std::memcpy(&ev, bytes.data() + off, sizeof ev);
    size_t total = sizeof ev + ev.len;
    if (off + total > bytes.size()) break;
    const char* name_at = bytes.data() + off + sizeof ev;
    std::string_view name(name_at, ::strnlen(name_at, ev.len));
    off += total;

    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: count it as a change of the whole folder and put
      // back any watch that a lost event would have added.
      batch.events.push_back({root_});
      auto walked = watch_tree(root_, nullptr);
      if (!walked && !batch.error) batch.error = walked.error();
      continue;
    }
    if (ev.mask & IN_IGNORED) {
      // The kernel has dropped this watch, because its folder is gone or forget_tree removed it.
      dirs_.erase(ev.wd);
      continue;
    }
    std::string path = full_path(ev.wd, name);
    if (path.empty()) continue;  // a folder forgotten since
    std::vector<std::string> paths{path};
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        // A new folder is watched and walked once: what was made in it
        // before its watch existed counts as well.
        auto walked = watch_tree(path, &paths);
        if (!walked && !batch.error) batch.error = walked.error();
      } else if (ev.mask & IN_MOVED_FROM) {
        forget_tree(path);
      }
    }
    batch.events.push_back(std::move(paths));
  }
  return batch;
}

// ---------------------------------------------------------------- the thread

namespace {

class InotifyFolderWatcher final : public FolderWatcher {
 public:
  explicit InotifyFolderWatcher(Fd stop) : stop_(std::move(stop)) {}
  ~InotifyFolderWatcher() override {
    // Wakes the thread's poll, then waits for it to end. The thread holds only the number of
    // `stop_`, which is closed after this body, so the join must come first.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }
  int stop_fd() const { return stop_.get(); }
  std::thread thread_;

 private:
  Fd stop_;
};

void folder_watch_thread(Fd inotify, int stop_fd, InotifyTree tree, std::string root, WatchSettings settings,
                         WatchSignalSender signals) {
  ::pthread_setname_np(::pthread_self(), "mo-folder-watch");
  WatchDebounce settle(settings);
  SystemClock clock;
  auto end_with_error = [&](const std::string& text) {
    // Losing the folder often shows up first as a watch error, so the folder is checked before
    // choosing what to report.
    signals.send(is_directory(root) ? WatchSignal::failed(text) : WatchSignal::folder_gone());
  };
  std::vector<char> buffer(65'536);

  for (;;) {
    auto wait = settle.wait_at(clock.now_ms());
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // Clamped because poll takes an int, and a negative value would mean waiting without end.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return end_with_error(errno_text(errno));
    if (ready > 0 && fds[1].revents != 0) return;  // stopped: pending changes are dropped
    if (ready > 0 && (fds[0].revents & (POLLERR | POLLNVAL)))
      return end_with_error("the file-system watcher stopped working");
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) return end_with_error(errno_text(errno));
      if (n > 0) {
        auto batch = tree.decode(std::span<const char>(buffer.data(), static_cast<size_t>(n)));
        uint64_t now = clock.now_ms();
        for (const auto& paths : batch.events) {
          // One event may carry many paths, as for a new folder and its contents; a single
          // relevant one is enough.
          bool relevant = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return is_relevant_watch_path(root, p, settings.ignored_top_names);
          });
          if (relevant) settle.relevant_event(now);
        }
        if (batch.error) return end_with_error(batch.error->text);
      }
    }
    // Checked on each wake-up, timeouts included, which is why the wait never exceeds the poll
    // interval even with nothing pending.
    if (!is_directory(root)) {
      signals.send(WatchSignal::folder_gone());
      return;
    }
    if (settle.due(clock.now_ms())) {
      if (!signals.send(WatchSignal::changed())) return;  // nobody listens any more
      settle.signalled();
    }
  }
}

// Each start opens its own inotify instance, stop descriptor, channel and thread; the starter
// itself keeps only the options.
class InotifyStarter final : public FolderWatcherStarter {
 public:
  explicit InotifyStarter(InotifyWatcherOptions options) : options_(options) {}

  Result<StartedWatcher, WatchError> start_folder_watcher(const std::filesystem::path& folder,
                                                          const WatchSettings& settings) override {
    // Events are matched against the root as text, and the watch mask does not follow links, so
    // the path is resolved first.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return fail(WatchError::io(errno_text(errno)));
    std::string root = resolved;
    std::free(resolved);
    if (!is_directory(root)) return fail(WatchError::not_a_directory());

    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return fail(WatchError::io(errno_text(errno)));
    Fd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) return fail(WatchError::io(errno_text(errno)));
    InotifyTree tree(inotify.get(), root, settings.ignored_top_names, options_.add_watch);
    // Done before the thread exists, so a failure goes straight back to the caller, and changes
    // made from here on wait in the inotify queue.
    MO_TRY(tree.watch_tree(root, nullptr));

    auto [sender, receiver] = make_watch_signal_channel();
    auto watcher = std::make_unique<InotifyFolderWatcher>(std::move(stop));
    try {
      // The tree knows the inotify descriptor only by number, so the owning Fd travels to the
      // thread with it and closes when the thread ends.
      watcher->thread_ = std::thread(folder_watch_thread, std::move(inotify), watcher->stop_fd(), std::move(tree),
                                     std::move(root), settings, std::move(sender));
    } catch (const std::system_error& e) {
      return fail(WatchError::io(e.code().message()));
    }
    return StartedWatcher{std::move(watcher), std::move(receiver)};
  }

 private:
  InotifyWatcherOptions options_;
};

}  // namespace

std::shared_ptr<FolderWatcherStarter> make_inotify_folder_watcher(InotifyWatcherOptions options) {
  return std::make_shared<InotifyStarter>(options);
}

}  // namespace mo::sync
