// The test-mock program's mock service and smoke state.
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "core/mock/mock_site.h"
#include "core/mock/smoke_state.h"
#include "core/mock/smoke_watchdog.h"
#include "shell/app/app_handle.h"
#include "shell/mock_services.h"
#include "shell/smoke_driver.h"

namespace mo::shell {

namespace {

// Passes each note on to one SmokeState, which start_smoke_watchdog and start_smoke_driver reach
// through state(). Hooks of another class carry no such state, so both methods cast to this type
// and do nothing when the cast fails.
class SmokeNotes final : public SmokeHooks {
 public:
  void note_page_loaded() override { mock::smoke_note_page_loaded(*state_); }
  void note_navigation(const app::UrlKind& kind) override {
    mock::smoke_note_navigation(*state_, kind);
  }
  void note_check(std::string_view check_id) override { mock::smoke_note_check(*state_, check_id); }
  void note_download(std::string file_name) override {
    mock::smoke_note_download(*state_, std::move(file_name));
  }
  const std::shared_ptr<mock::SmokeState>& state() const { return state_; }

 private:
  std::shared_ptr<mock::SmokeState> state_ = std::make_shared<mock::SmokeState>();
};

class RunningMockServices final : public MockServices {
 public:
  explicit RunningMockServices(mock::MockSite site) : site_(std::move(site)) {}
  // Stops and joins the watchdog while the site, the mutex and the failure text it reads through
  // `this` still exist. A watchdog that was never started is not joinable and is skipped.
  ~RunningMockServices() override {
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
    }
  }
  std::string site_base_url() const override { return site_.base_url(); }
  // Each call makes fresh state, so the same hooks must go to both the watchdog and the driver for
  // one to see what the other notes.
  std::shared_ptr<SmokeHooks> make_smoke_hooks() override { return std::make_shared<SmokeNotes>(); }
  Folders smoke_folders() const override {
    auto f = mock::smoke_run_folders(::getpid());
    return Folders{f.downloads, f.data};
  }

  void start_smoke_watchdog(const std::shared_ptr<SmokeHooks>& hooks, std::shared_ptr<Clock> clock,
                            std::function<void(int)> exit) override {
    auto notes = std::dynamic_pointer_cast<SmokeNotes>(hooks);
    // A second call while a watchdog thread is held changes nothing.
    if (!notes || watchdog_.joinable()) return;
    mock::SmokeWatchdogSources sources{
        .user_agents = [this] { return mock::mock_site_user_agents(site_); },
        .reports = [this] { return mock::mock_site_reports(site_); },
        .failure =
            [this] {
              std::lock_guard g(failed_mu_);  // "failed lock"
              return failure_;
            },
        .user_agent_suffix = "MorsellaDesktop/0.1.1",
    };
    // The thread owns `notes`, the sources and the clock, so they last until it ends, whatever the
    // caller releases.
    watchdog_ = std::jthread([notes, sources = std::move(sources), clock = std::move(clock),
                              exit = std::move(exit)](std::stop_token stop) {
      mock::run_smoke_watchdog(*notes->state(), sources, mock::smoke_run_folders(::getpid()), *clock, stop,
                               exit);
    });
  }

  // Keeps the first failure: after "a", a later "b" is dropped. The watchdog reads the text
  // through its `failure` source on another thread, hence the lock.
  void smoke_driver_failed(std::string text) override {
    std::lock_guard g(failed_mu_);
    if (!failure_) failure_ = std::move(text);
  }

  void start_smoke_driver(const std::shared_ptr<SmokeHooks>& hooks, AppHandle& app,
                          std::shared_ptr<app::Core> core) override {
    auto notes = std::dynamic_pointer_cast<SmokeNotes>(hooks);
    if (!notes || !core) return;
    // `this` and `app` are not owned by the task and must outlive it; `notes` and `core` are kept
    // alive by their shared pointers.
    app.spawn("smoke driver", [this, &app, notes, core](std::stop_token stop) {
      auto done = run_smoke_driver(app, *core, *notes->state(), site_, stop);
      if (!done) smoke_driver_failed(std::move(done).error());
    });
  }

 private:
  mock::MockSite site_;
  std::mutex failed_mu_;
  std::optional<std::string> failure_;
  std::jthread watchdog_;  // last: stopped before the site goes
};

}  // namespace

std::unique_ptr<MockServices> start_mock_services() {
  return std::make_unique<RunningMockServices>(mock::start_mock_site());
}

}  // namespace mo::shell
