/*
 * Records each offline operation as a Call and answers it from a queue kept per operation. The
 * operations only fill in a Call and pass it to run, which records it, blocks while held, takes
 * the next scripted result, or success if there is none, and then runs the hook. One condition
 * variable serves both directions: tests wait on it for calls to arrive, and held calls wait on it
 * for release.
 */
#include "support/fake_offline_ops.h"

namespace mo::testing {

using offline::OfflineError;
using offline::OfflineResult;

void FakeOfflineOps::script(Op op, OfflineResult<Unit> result) {
  std::lock_guard g(mu_);
  scripts_[op].push_back(std::move(result));
}

void FakeOfflineOps::on_call(std::function<void(const Call&)> fn) {
  std::lock_guard g(mu_);
  on_call_ = std::move(fn);
}

void FakeOfflineOps::hold() {
  std::lock_guard g(mu_);
  held_ = true;
}

void FakeOfflineOps::release() {
  {
    std::lock_guard g(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<FakeOfflineOps::Call> FakeOfflineOps::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

size_t FakeOfflineOps::count(Op op) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const Call& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

bool FakeOfflineOps::wait_for_calls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

OfflineResult<Unit> FakeOfflineOps::run(Call call, std::stop_token stop) {
  std::function<void(const Call&)> hook;
  OfflineResult<Unit> result = Unit{};
  {
    std::unique_lock lock(mu_);
    calls_.push_back(call);
    // Signalled before the hold, so a test can call hold, wait for the call to arrive, act while
    // it is blocked and then release it.
    cv_.notify_all();
    if (held_) {
      // Ends on release or on a stop request; held_ still being true afterwards means it was the
      // stop. Such a call stays in calls(), but its hook does not run and its scripted result is
      // left for the next call of that operation.
      cv_.wait(lock, stop, [&] { return !held_; });
      if (held_) return fail(OfflineError::stopped());
    }
    auto& queue = scripts_[call.op];
    if (!queue.empty()) {
      result = std::move(queue.front());
      queue.pop_front();
    }
    hook = on_call_;
  }
  // Runs unlocked, so the hook may use this object. A result it scripts goes to a later call, as
  // this one's is already taken.
  if (hook) hook(call);
  return result;
}

OfflineResult<Unit> FakeOfflineOps::save_paper(int64_t paper_id,
                                               const offline::PaperSaveRequest& request,
                                               std::stop_token stop) {
  Call c;
  c.op = Op::SavePaper;
  c.id = paper_id;
  c.request = request;
  return run(std::move(c), stop);
}

OfflineResult<Unit> FakeOfflineOps::save_project(int64_t project_id, std::optional<bool> keep,
                                                 int64_t job_id, std::stop_token stop) {
  Call c;
  c.op = Op::SaveProject;
  c.id = project_id;
  c.keep = keep;
  c.job_id = job_id;
  return run(std::move(c), stop);
}

OfflineResult<Unit> FakeOfflineOps::check_freshness(int64_t paper_id, std::stop_token stop) {
  Call c;
  c.op = Op::CheckFreshness;
  c.id = paper_id;
  return run(std::move(c), stop);
}

OfflineResult<Unit> FakeOfflineOps::queue_kept_projects() {
  Call c;
  c.op = Op::QueueKeptProjects;
  // An empty stop token can never be stopped, so while held this call returns only after release.
  return run(std::move(c), {});
}

}  // namespace mo::testing
