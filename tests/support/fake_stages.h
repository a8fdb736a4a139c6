// Scripted stand-ins for the stages of a sync pass and the summary reader,
// for the tests of the pass itself: each records its calls, answers from a
// script (or a default), can hold inside the stage until released, and can
// run a hook there (remove the folder, trigger another pass, …).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/engine/stages.h"

namespace mo::testing {

template <class T>
class StageScript {
 public:
  struct Call {
    int64_t link_id = 0;
    bool confirmed = false;
    bool operator==(const Call&) const = default;
  };

  explicit StageScript(T fallback) : fallback_(std::move(fallback)) {}

  // The answer of the next call; calls beyond the script get the fallback.
  void script(engine::StageResult<T> r) {
    std::lock_guard g(mu_);
    script_.push_back(std::move(r));
  }
  // Runs inside every call, before the call holds or answers.
  void on_run(std::function<void()> hook) {
    std::lock_guard g(mu_);
    hook_ = std::move(hook);
  }
  // While held, a call waits after being recorded until release() or its
  // stop token.
  void hold() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  size_t count() const {
    std::lock_guard g(mu_);
    return calls_.size();
  }
  // Waits in real time (up to `limit`) for `n` calls to have begun.
  bool wait_for_calls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 protected:
  engine::StageResult<T> next(int64_t link_id, bool confirmed, std::stop_token stop) {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      calls_.push_back(Call{link_id, confirmed});
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook();
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !held_; });
    if (held_) return fail(engine::StageError::failed("stopped"));
    if (script_.empty()) return fallback_;
    engine::StageResult<T> r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Call> calls_;
  std::deque<engine::StageResult<T>> script_;
  std::function<void()> hook_;
  bool held_ = false;
  T fallback_;
};

class FakeImportStage final : public engine::ImportStage, public StageScript<engine::UpReport> {
 public:
  FakeImportStage() : StageScript(engine::UpReport{}) {}
  engine::StageResult<engine::UpReport> run_import_pass(app::Core&, const store::SyncLink& link,
                                                        bool confirmed,
                                                        std::stop_token stop) override {
    return next(link.id, confirmed, stop);
  }
};

class FakeMirrorStage final : public engine::MirrorStage, public StageScript<sync::MirrorReport> {
 public:
  FakeMirrorStage() : StageScript(sync::MirrorReport{}) {}
  engine::StageResult<sync::MirrorReport> mirror_project(app::Core&, const store::SyncLink& link,
                                                         std::stop_token stop) override {
    return next(link.id, false, stop);
  }
};

class FakeFilesStage final : public engine::FilesStage, public StageScript<sync::FilesReport> {
 public:
  FakeFilesStage() : StageScript(sync::FilesReport{}) {}
  engine::StageResult<sync::FilesReport> sync_project_files(app::Core&, const store::SyncLink& link,
                                                            std::stop_token stop) override {
    return next(link.id, false, stop);
  }
};

// Answers {"link":<id>} for a link that exists, NotLinked otherwise.
class FakeSummaryReader final : public engine::SummaryReader {
 public:
  Result<json::OrderedJson, sync::LinkError> load_link_summary(app::Core& core,
                                                               int64_t link_id) override;
};

// All four, with the stages for the core's engine.
struct FakeStages {
  std::shared_ptr<FakeImportStage> import = std::make_shared<FakeImportStage>();
  std::shared_ptr<FakeMirrorStage> mirror = std::make_shared<FakeMirrorStage>();
  std::shared_ptr<FakeFilesStage> files = std::make_shared<FakeFilesStage>();
  std::shared_ptr<FakeSummaryReader> summary = std::make_shared<FakeSummaryReader>();

  engine::EngineStages stages() const { return {import, mirror, files, summary}; }
};

}  // namespace mo::testing
