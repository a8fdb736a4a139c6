// The folder watcher over inotify: every folder of a linked tree watched,
// a thread per linked folder that lets a burst of changes settle before it
// sends Changed, and FolderGone or Failed when watching has to end.
//
// The decisions (which paths matter, when a burst has settled) are plain
// steps fed with events and clock readings; the thread only waits, reads
// inotify and feeds them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/sync/watcher.h"

namespace mo::sync {

// Whether a change at `path` (absolute) should wake the sync of the folder
// `root` (canonical): anything outside the root, and the root itself, does;
// a path below a top-level folder named in `ignored_top_names` (ASCII case
// ignored) does not, nor one with a hidden, lock or partial-download name
// anywhere on it (is_ignored_name).
bool is_relevant_watch_path(std::string_view root, std::string_view path,
                            const std::vector<std::string>& ignored_top_names);

// When a burst of relevant changes has settled: `quiet_period` after its
// last event, or `max_delay` after its first while events go on.
class WatchDebounce {
 public:
  explicit WatchDebounce(const WatchSettings& settings) : settings_(settings) {}

  // A relevant event at `now_ms`.
  void relevant_event(uint64_t now_ms);
  bool pending() const { return first_.has_value(); }
  // Whether Changed is due at `now_ms`.
  bool due(uint64_t now_ms) const;
  // Changed went out: nothing is pending any more.
  void signalled() { first_.reset(); }
  // The longest the thread may wait at `now_ms` before it must look again:
  // the poll interval, or less when a burst settles sooner.
  Millis wait_at(uint64_t now_ms) const;

 private:
  WatchSettings settings_;
  std::optional<uint64_t> first_;
  uint64_t last_ = 0;
};

// inotify_add_watch, replaceable in tests.
using AddWatchFn = int (*)(int fd, const char* path, uint32_t mask);

// The watches of one tree and the decoding of its events: each watch
// descriptor's folder, new folders watched (and walked) as they appear,
// folders moved away forgotten, and a lost-events overflow answered by
// walking the whole tree again.
class InotifyTree {
 public:
  InotifyTree(int inotify_fd, std::string root, std::vector<std::string> ignored_top_names,
              AddWatchFn add_watch = nullptr);

  // Watches `dir` and every folder below it that can matter (links to
  // folders are never followed); `found` gets every path met on the way.
  // A folder that vanished or cannot be read is passed over; any other
  // failure to add a watch (no watches left) is the error.
  Result<Unit, WatchError> watch_tree(const std::string& dir, std::vector<std::string>* found);

  struct Batch {
    std::vector<std::vector<std::string>> events;  // each event's paths
    std::optional<WatchError> error;               // a watch that could not be added
  };
  // The events in one read of the inotify descriptor.
  Batch decode(std::span<const char> bytes);

  size_t watch_count() const { return dirs_.size(); }

 private:
  std::string full_path(int wd, std::string_view name) const;
  void forget_tree(const std::string& dir);

  int fd_;
  std::string root_;
  std::vector<std::string> ignored_;
  AddWatchFn add_watch_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> absolute folder path
};

struct InotifyWatcherOptions {
  AddWatchFn add_watch = nullptr;  // inotify_add_watch
};

// The starter the core uses: a thread "mo-folder-watch" per folder.
std::shared_ptr<FolderWatcherStarter> make_inotify_folder_watcher(InotifyWatcherOptions options = {});

}  // namespace mo::sync
