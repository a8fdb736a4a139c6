// A stand-in for the inotify folder watcher: tests start "watchers", send
// their signals by hand and see which ones are still running.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "core/sync/watcher.h"

namespace mo::testing {

class FakeFolderWatchers final : public sync::FolderWatcherStarter {
 public:
  struct Start {
    std::filesystem::path folder;
    sync::WatchSettings settings;
  };

  FakeFolderWatchers();

  // Starting a watcher on `folder` fails with `error` until allow() is called.
  void refuse(const std::filesystem::path& folder, sync::WatchError error);
  void allow(const std::filesystem::path& folder);

  // Every start that succeeded, in order.
  std::vector<Start> starts() const;
  // A watcher on `folder` runs: started, not destroyed and not ended.
  bool watching(const std::filesystem::path& folder) const;
  size_t running() const;

  // Sends `s` from the running watcher of `folder`; false when none runs or
  // its receiver is gone.
  bool signal(const std::filesystem::path& folder, sync::WatchSignal s);
  // Ends the running watcher of `folder` as its thread would: sends `last`
  // (FolderGone or Failed) and closes the channel.
  bool end(const std::filesystem::path& folder, sync::WatchSignal last);

  Result<sync::StartedWatcher, sync::WatchError> start_folder_watcher(
      const std::filesystem::path& folder, const sync::WatchSettings& settings) override;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace mo::testing
