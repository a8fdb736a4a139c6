/*
 * Records each pass, then answers it from the script, from a forwarded engine or with a completed
 * report, in that order of preference. One mutex guards the calls, the script and the hold flag,
 * and one condition variable serves both tests waiting for passes and passes waiting for release.
 */
#include "support/fake_sync_engine.h"

namespace mo::testing {

void FakeSyncEngine::script(PassResult result) {
  std::lock_guard g(mu_);
  script_.push_back(std::move(result));
}

void FakeSyncEngine::hold() {
  std::lock_guard g(mu_);
  held_ = true;
}

void FakeSyncEngine::release() {
  {
    std::lock_guard g(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeSyncEngine::forward_to(std::shared_ptr<app::SyncEngine> real) {
  std::lock_guard g(mu_);
  real_ = std::move(real);
}

std::vector<FakeSyncEngine::Call> FakeSyncEngine::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}

size_t FakeSyncEngine::count() const {
  std::lock_guard g(mu_);
  return calls_.size();
}

bool FakeSyncEngine::wait_for_calls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

FakeSyncEngine::PassResult FakeSyncEngine::run_link_pass(int64_t link_id, bool confirmed,
                                                         std::stop_token stop) {
  std::unique_lock lock(mu_);
  calls_.push_back(Call{link_id, confirmed});
  cv_.notify_all();
  if (held_) {
    cv_.wait(lock, stop, [&] { return !held_; });
    // The wait also ends on a stop request, so held_ still being true tells a stop from a release.
    // The script is left untouched then, and its next result goes to a later pass.
    if (held_) return fail(sync::LinkError::store("stopped"));
  }
  if (script_.empty() && real_) {
    // The copy keeps the engine alive if forward_to replaces it meanwhile, and without the lock
    // calls() and count() stay usable during the real pass.
    auto real = real_;
    lock.unlock();
    return real->run_link_pass(link_id, confirmed, stop);
  }
  if (script_.empty()) return make_run_report(link_id, app::RunOutcome::completed());
  PassResult r = std::move(script_.front());
  script_.pop_front();
  return r;
}

app::SyncRunReport make_run_report(int64_t link_id, app::RunOutcome outcome,
                                   std::optional<uint64_t> awaiting) {
  app::SyncRunReport r;
  r.link_id = link_id;
  r.outcome = outcome;
  r.awaiting_confirmation = awaiting;
  return r;
}

}  // namespace mo::testing
