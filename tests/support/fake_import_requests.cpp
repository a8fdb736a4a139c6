/*
 * Records import requests, counts follows and answers both from scripts used in the order they
 * were added. The two kinds have separate queues, so a test need not care how they interleave. A
 * call uses up one entry, and succeeds when its queue is empty.
 */
#include "support/fake_import_requests.h"

namespace mo::testing {

void FakeImportRequests::script_request(engine::StageResult<Unit> r,
                                        std::function<void(engine::UpReport&)> fill) {
  std::lock_guard g(mu_);
  request_script_.emplace_back(std::move(r), std::move(fill));
}

void FakeImportRequests::script_follow(engine::StageResult<Unit> r) {
  std::lock_guard g(mu_);
  follow_script_.push_back(std::move(r));
}

std::vector<FakeImportRequests::Request> FakeImportRequests::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

size_t FakeImportRequests::follows() const {
  std::lock_guard g(mu_);
  return follows_;
}

engine::StageResult<Unit> FakeImportRequests::request_imports(app::Core&, const store::SyncLink&,
                                                              const engine::IdentifierPaths& paths,
                                                              bool confirmed,
                                                              engine::UpReport& report,
                                                              std::stop_token) {
  std::lock_guard g(mu_);
  // Recorded before the script is looked at, so a request answered with a failure is listed as
  // well.
  requests_.push_back(Request{paths, confirmed});
  if (request_script_.empty()) return Unit{};
  // Moved out before pop_front destroys the entry.
  auto [r, fill] = std::move(request_script_.front());
  request_script_.pop_front();
  // Runs with mu_ held, so fill must not call back into this object. It changes the report even
  // when the scripted result is a failure.
  if (fill) fill(report);
  return r;
}

engine::StageResult<Unit> FakeImportRequests::follow_imports(app::Core&, const store::SyncLink&,
                                                             std::stop_token) {
  std::lock_guard g(mu_);
  ++follows_;
  if (follow_script_.empty()) return Unit{};
  engine::StageResult<Unit> r = std::move(follow_script_.front());
  follow_script_.pop_front();
  return r;
}

}  // namespace mo::testing
