// The test-mock program's mock service and smoke state.
#include <unistd.h>

#include "core/mock/mock_site.h"
#include "core/mock/smoke_state.h"
#include "core/mock/smoke_watchdog.h"
#include "shell/mock_services.h"

namespace mo::shell {

namespace {

class SmokeNotes final : public SmokeHooks {
 public:
  void note_page_loaded() override { mock::smoke_note_page_loaded(*state_); }
  void note_navigation(const app::UrlKind& kind) override {
    mock::smoke_note_navigation(*state_, kind);
  }
  const std::shared_ptr<mock::SmokeState>& state() const { return state_; }

 private:
  std::shared_ptr<mock::SmokeState> state_ = std::make_shared<mock::SmokeState>();
};

class RunningMockServices final : public MockServices {
 public:
  explicit RunningMockServices(mock::MockSite site) : site_(std::move(site)) {}
  std::string site_base_url() const override { return site_.base_url(); }
  std::shared_ptr<SmokeHooks> make_smoke_hooks() override { return std::make_shared<SmokeNotes>(); }
  Folders smoke_folders() const override {
    auto f = mock::smoke_run_folders(::getpid());
    return Folders{f.downloads, f.data};
  }

 private:
  mock::MockSite site_;
};

}  // namespace

std::unique_ptr<MockServices> start_mock_services() {
  return std::make_unique<RunningMockServices>(mock::start_mock_site());
}

}  // namespace mo::shell
