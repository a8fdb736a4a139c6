// A stand-in for sending imports and following them: it records what the
// import pass hands over and answers from a script.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "core/engine/import_pass.h"

namespace mo::testing {

class FakeImportRequests final : public engine::ImportRequests {
 public:
  struct Request {
    engine::IdentifierPaths paths;
    bool confirmed = false;
  };
  // The next request_imports call's answer (success by default); `fill`
  // runs on the pass's report first.
  void script_request(engine::StageResult<Unit> r,
                      std::function<void(engine::UpReport&)> fill = {});
  void script_follow(engine::StageResult<Unit> r);

  std::vector<Request> requests() const;
  size_t follows() const;

  engine::StageResult<Unit> request_imports(app::Core&, const store::SyncLink&,
                                            const engine::IdentifierPaths& paths, bool confirmed,
                                            engine::UpReport& report, std::stop_token) override;
  engine::StageResult<Unit> follow_imports(app::Core&, const store::SyncLink&,
                                           std::stop_token) override;

 private:
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  size_t follows_ = 0;
  std::deque<std::pair<engine::StageResult<Unit>, std::function<void(engine::UpReport&)>>> request_script_;
  std::deque<engine::StageResult<Unit>> follow_script_;
};

}  // namespace mo::testing
