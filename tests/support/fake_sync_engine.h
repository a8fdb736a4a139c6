// A scripted stand-in for the folder sync engine's link pass, for the tests
// of the core's sync runs and background tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/app/sync_engine.h"

namespace mo::testing {

class FakeSyncEngine final : public app::SyncEngine {
 public:
  struct Call {
    int64_t link_id = 0;
    bool confirmed = false;
    bool operator==(const Call&) const = default;
  };
  using PassResult = Result<app::SyncRunReport, sync::LinkError>;

  // Queues the result of the next pass of any link; passes beyond the script
  // complete with an empty report for their link.
  void script(PassResult result);
  // While held, every pass blocks after being recorded until release() or
  // until its stop token is requested.
  void hold();
  void release();
  // Passes beyond the script run on `real` (after being recorded), so a test
  // can count the passes of the real engine.
  void forward_to(std::shared_ptr<app::SyncEngine> real);

  std::vector<Call> calls() const;
  size_t count() const;
  // Waits (in real time, up to `limit`) until at least `n` passes have begun.
  bool wait_for_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  PassResult run_link_pass(int64_t link_id, bool confirmed, std::stop_token stop) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Call> calls_;
  std::deque<PassResult> script_;
  bool held_ = false;
  std::shared_ptr<app::SyncEngine> real_;
};

// A report of `link_id` with the given outcome and, optionally, papers
// awaiting confirmation.
app::SyncRunReport make_run_report(int64_t link_id, app::RunOutcome outcome,
                                   std::optional<uint64_t> awaiting = std::nullopt);

}  // namespace mo::testing
