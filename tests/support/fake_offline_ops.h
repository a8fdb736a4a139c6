// A scripted stand-in for the offline library's operations, for the tests of
// the job runner and the background tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/offline/ops.h"

namespace mo::testing {

class FakeOfflineOps final : public offline::OfflineOps {
 public:
  enum class Op { SavePaper, SaveProject, CheckFreshness, QueueKeptProjects };

  // One call as it arrived. `id` is the paper id, or the project id for
  // SaveProject; QueueKeptProjects leaves it 0.
  struct Call {
    Op op = Op::SavePaper;
    int64_t id = 0;
    offline::PaperSaveRequest request;  // SavePaper
    std::optional<bool> keep;           // SaveProject
    int64_t job_id = 0;                 // SaveProject
  };

  // Queues a result for the next call of `op`; calls beyond the script succeed.
  void script(Op op, offline::OfflineResult<Unit> result);
  // Runs `fn` inside every call before it returns (to write rows, queue jobs…).
  void on_call(std::function<void(const Call&)> fn);

  // While held, every call blocks after being recorded until release() or
  // until its stop token is requested; a stopped call ends with Stopped.
  void hold();
  void release();

  std::vector<Call> calls() const;
  size_t count(Op op) const;
  // Waits (in real time, up to `limit`) until at least `n` calls have begun.
  bool wait_for_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  offline::OfflineResult<Unit> save_paper(int64_t paper_id, const offline::PaperSaveRequest& request,
                                          std::stop_token stop) override;
  offline::OfflineResult<Unit> save_project(int64_t project_id, std::optional<bool> keep,
                                            int64_t job_id, std::stop_token stop) override;
  offline::OfflineResult<Unit> check_freshness(int64_t paper_id, std::stop_token stop) override;
  offline::OfflineResult<Unit> queue_kept_projects() override;

 private:
  offline::OfflineResult<Unit> run(Call call, std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Call> calls_;
  std::map<Op, std::deque<offline::OfflineResult<Unit>>> scripts_;
  std::function<void(const Call&)> on_call_;
  bool held_ = false;
};

}  // namespace mo::testing
