// What the core needs of the folder sync engine: one pass of one link with
// its report, and the per-link run locks the engine keeps in the core. The
// engine implements SyncEngine; tests use a scripted fake.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/sync/link_error.h"
#include "core/sync/link_status.h"

namespace mo::app {

// How one run of a link ended.
struct RunOutcome {
  enum class Kind { Completed, AlreadyRunning, Paused };
  Kind kind = Kind::Completed;
  sync::PauseReason reason = sync::PauseReason::SignedOut;  // Paused

  static RunOutcome completed() { return {}; }
  static RunOutcome already_running() { return {Kind::AlreadyRunning}; }
  static RunOutcome paused(sync::PauseReason r) { return {Kind::Paused, r}; }

  // "Completed", "AlreadyRunning", "Paused { reason: SignedOut }".
  std::string debug() const;
  bool operator==(const RunOutcome&) const = default;
};

// A pass's report as the core reads it. The engine puts its whole report,
// as the page sees it, into `details`.
struct SyncRunReport {
  int64_t link_id = 0;
  RunOutcome outcome;
  // Papers the pass's import holds back until the user confirms (the pending
  // confirmation's new-to-library count); none when nothing waits.
  std::optional<uint64_t> awaiting_confirmation;
  json::OrderedJson details;
};

class SyncEngine {
 public:
  virtual ~SyncEngine() = default;
  // Loads the link (an error when it is not in the store), tries its run lock
  // (AlreadyRunning at once when taken, after marking a further round) and
  // runs the pass, publishing the link's status as it goes. Blocks the
  // calling task thread; a stop request ends the pass early.
  virtual Result<SyncRunReport, sync::LinkError> run_link_pass(int64_t link_id, bool confirmed,
                                                               std::stop_token stop) = 0;
};

// One link's run lock: only ever tried, never waited for, and the mark a
// refused trigger leaves for the holder to run once more.
struct LinkRun {
  std::atomic<bool> locked{false};
  std::atomic<bool> again{false};

  bool try_lock() { return !locked.exchange(true); }
  void unlock() { locked.store(false); }
};

// The run locks of every link that has run, by link id.
class LinkRuns {
 public:
  // The link's entry, made free on first use; a running pass keeps its own
  // reference after the entry is removed.
  std::shared_ptr<LinkRun> get(int64_t link_id) {
    std::lock_guard g(mu_);
    auto& slot = runs_[link_id];
    if (!slot) slot = std::make_shared<LinkRun>();
    return slot;
  }
  void remove(int64_t link_id) {
    std::lock_guard g(mu_);
    runs_.erase(link_id);
  }

 private:
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<LinkRun>> runs_;
};

}  // namespace mo::app
