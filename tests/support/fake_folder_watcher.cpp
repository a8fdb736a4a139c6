/*
 * Plays folder watchers without threads: each one is an entry in a shared list that holds the
 * sending end of a signal channel. Starting a watcher adds the entry and returns a handle together
 * with the receiving end; signal and end then send through the entry. An entry leaves the list,
 * and its sender with it, when the handle is destroyed or end is called, whichever comes first.
 */
#include "support/fake_folder_watcher.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace mo::testing {

struct FakeFolderWatchers::State {
  struct Running {
    uint64_t token;
    std::filesystem::path folder;
    sync::WatchSignalSender sender;
  };
  mutable std::mutex mu;
  uint64_t next_token = 1;
  std::vector<Running> running;
  std::vector<Start> starts;
  std::map<std::filesystem::path, sync::WatchError> refused;

  // Under mu. The last started watcher of the folder that still runs.
  Running* find(const std::filesystem::path& folder) {
    // Searching from the back finds the newer of two watchers on one folder; once that is gone,
    // the older one is found again. The pointer leads into the vector, so it is good only until
    // running changes.
    for (auto it = running.rbegin(); it != running.rend(); ++it)
      if (it->folder == folder) return &*it;
    return nullptr;
  }
};

namespace {

// Destroying the handle ends the "thread": the sender goes, the channel closes.
class FakeWatcher final : public sync::FolderWatcher {
 public:
  FakeWatcher(std::shared_ptr<FakeFolderWatchers::State> st, uint64_t token)
      : st_(std::move(st)), token_(token) {}
  // When end has already removed the entry, nothing matches here. Tokens come from a counter that
  // only goes up, so a late destructor does not take out a newer watcher on the same folder.
  ~FakeWatcher() override {
    std::lock_guard g(st_->mu);
    std::erase_if(st_->running, [&](const auto& r) { return r.token == token_; });
  }

 private:
  // Shared ownership keeps the mutex and the list alive for a handle that outlives the
  // FakeFolderWatchers it came from.
  std::shared_ptr<FakeFolderWatchers::State> st_;
  uint64_t token_;
};

}  // namespace

FakeFolderWatchers::FakeFolderWatchers() : st_(std::make_shared<State>()) {}

void FakeFolderWatchers::refuse(const std::filesystem::path& folder, sync::WatchError error) {
  std::lock_guard g(st_->mu);
  st_->refused.insert_or_assign(folder, std::move(error));
}

void FakeFolderWatchers::allow(const std::filesystem::path& folder) {
  std::lock_guard g(st_->mu);
  st_->refused.erase(folder);
}

std::vector<FakeFolderWatchers::Start> FakeFolderWatchers::starts() const {
  std::lock_guard g(st_->mu);
  return st_->starts;
}

bool FakeFolderWatchers::watching(const std::filesystem::path& folder) const {
  std::lock_guard g(st_->mu);
  return st_->find(folder) != nullptr;
}

size_t FakeFolderWatchers::running() const {
  std::lock_guard g(st_->mu);
  return st_->running.size();
}

bool FakeFolderWatchers::signal(const std::filesystem::path& folder, sync::WatchSignal s) {
  std::lock_guard g(st_->mu);
  State::Running* r = st_->find(folder);
  return r && r->sender.send(std::move(s));
}

bool FakeFolderWatchers::end(const std::filesystem::path& folder, sync::WatchSignal last) {
  std::lock_guard g(st_->mu);
  State::Running* r = st_->find(folder);
  if (!r) return false;
  bool sent = r->sender.send(std::move(last));
  // Copied out first because erase_if shifts the elements r points into; comparing with r->token
  // during the erase could read another watcher's token.
  uint64_t token = r->token;
  std::erase_if(st_->running, [&](const auto& x) { return x.token == token; });
  return sent;
}

Result<sync::StartedWatcher, sync::WatchError> FakeFolderWatchers::start_folder_watcher(
    const std::filesystem::path& folder, const sync::WatchSettings& settings) {
  std::lock_guard g(st_->mu);
  if (auto it = st_->refused.find(folder); it != st_->refused.end()) return fail(it->second);
  auto [sender, receiver] = sync::make_watch_signal_channel();
  uint64_t token = st_->next_token++;
  st_->running.push_back({token, folder, std::move(sender)});
  st_->starts.push_back({folder, settings});
  sync::StartedWatcher out;
  out.watcher = std::make_unique<FakeWatcher>(st_, token);
  out.signals = std::move(receiver);
  return out;
}

}  // namespace mo::testing
