// Folder watching as the core uses it: start a watcher on a linked folder and
// receive its signals. The inotify watcher implements FolderWatcherStarter;
// tests use a fake.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace mo::sync {

struct WatchSettings {
  // Events below a top-level folder of one of these names (ASCII case
  // ignored) are not relevant: the mirror's own writes must not wake the sync.
  std::vector<std::string> ignored_top_names;
  Millis quiet_period{2000};  // Changed once no relevant event came for this long
  Millis max_delay{30000};    // Changed at the latest this long after a burst began
  Millis poll_interval{500};  // longest single wait; the folder is checked after each
  bool operator==(const WatchSettings&) const = default;
};

struct WatchSignal {
  enum class Kind { Changed, FolderGone, Failed };
  Kind kind = Kind::Changed;
  std::string text;  // Failed: the watcher's error text

  static WatchSignal changed() { return {}; }
  static WatchSignal folder_gone();
  static WatchSignal failed(std::string text);
  bool operator==(const WatchSignal&) const = default;
};

namespace detail {
struct WatchSignalState;
}

class WatchSignalReceiver;

// The watcher thread's end of the signal channel (unbounded, so the thread
// never blocks on a slow task). Dropping it closes the channel.
class WatchSignalSender {
 public:
  WatchSignalSender() = default;
  WatchSignalSender(WatchSignalSender&&) noexcept = default;
  WatchSignalSender& operator=(WatchSignalSender&& o) noexcept;
  ~WatchSignalSender();
  // False when the receiver is gone: the watcher then ends quietly.
  bool send(WatchSignal s);

 private:
  friend std::pair<WatchSignalSender, WatchSignalReceiver> make_watch_signal_channel();
  explicit WatchSignalSender(std::shared_ptr<detail::WatchSignalState> st) : st_(std::move(st)) {}
  void close();
  std::shared_ptr<detail::WatchSignalState> st_;
};

// The link task's end. Signals arrive in the order sent.
class WatchSignalReceiver {
 public:
  WatchSignalReceiver() = default;
  WatchSignalReceiver(WatchSignalReceiver&&) noexcept = default;
  WatchSignalReceiver& operator=(WatchSignalReceiver&& o) noexcept;
  ~WatchSignalReceiver();
  // The next signal; nullopt once the channel is closed and drained, when
  // `stop` is requested, or (with a clock) when `timeout` passes first.
  std::optional<WatchSignal> recv(std::stop_token stop, Clock* clock = nullptr,
                                  Millis timeout = Millis::max());
  // The next signal if one is waiting.
  std::optional<WatchSignal> try_recv();
  // The sender is gone and every signal was read.
  bool closed() const;

 private:
  friend std::pair<WatchSignalSender, WatchSignalReceiver> make_watch_signal_channel();
  explicit WatchSignalReceiver(std::shared_ptr<detail::WatchSignalState> st) : st_(std::move(st)) {}
  void release();
  std::shared_ptr<detail::WatchSignalState> st_;
};

std::pair<WatchSignalSender, WatchSignalReceiver> make_watch_signal_channel();

// A running watcher. Destroying it stops the watching and waits for the
// watcher's thread to end, which closes the signal channel; changes still
// pending at that moment are dropped.
class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
};

struct StartedWatcher {
  std::unique_ptr<FolderWatcher> watcher;
  WatchSignalReceiver signals;
};

struct WatchError {
  enum class Kind { NotADirectory, Io };
  Kind kind = Kind::Io;
  std::string text;

  static WatchError not_a_directory() { return {Kind::NotADirectory, "not a directory"}; }
  static WatchError io(std::string t) { return {Kind::Io, std::move(t)}; }
  std::string display() const { return text; }
  bool operator==(const WatchError&) const = default;
};

class FolderWatcherStarter {
 public:
  virtual ~FolderWatcherStarter() = default;
  // Checks that `folder` is a directory ("not a directory" otherwise), starts
  // watching it recursively on a thread of its own and returns the handle with
  // its signal receiver; an I/O error when watching cannot start.
  virtual Result<StartedWatcher, WatchError> start_folder_watcher(
      const std::filesystem::path& folder, const WatchSettings& settings) = 0;
};

}  // namespace mo::sync
