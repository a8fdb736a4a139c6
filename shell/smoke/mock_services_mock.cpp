// The test-mock program's mock service and smoke state.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <mutex>
#include <optional>
#include <thread>

#include "core/base/log.h"
#include "core/mock/mock_service.h"
#include "core/mock/mock_session.h"
#include "core/mock/mock_site.h"
#include "core/mock/smoke_state.h"
#include "core/mock/smoke_watchdog.h"
#include "shell/app/app_handle.h"
#include "shell/smoke/mock_services.h"
#include "shell/smoke/smoke_driver.h"

namespace mo::shell {

namespace {

// WebKit's helper processes are this process's children (or, sandboxed,
// their bubblewrap parents). At the end of a smoke run the network process
// would write its per-origin storage records into the run's data folder after
// the watchdog removed it, so the helpers are stopped first.
void stop_web_engine_helpers() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names: "4711" goes on, "self" is skipped. The test also
    // guarantees that stol below gets a number.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process that ended since the listing leaves this string empty; no brackets are then found
    // and the entry is skipped.
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    // For "812 (WebKitNetworkPr) S 640" this gives "WebKitNetworkPr". Linux cuts the name to 15
    // characters, so the test below compares the start, not the full name.
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0;
    // Reading starts just past the last bracket; the state is read only to get to the parent id.
    // In the example ppid is 640, and the entry counts only if that is this process.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    if (!comm.starts_with("WebKit") && comm != "bwrap") continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The wait returns once the child is gone, so it can write nothing after this function ends.
    // It works because the parent check left only direct children.
    if (::kill(pid, SIGKILL) == 0) (void)::waitpid(pid, nullptr, 0);
  }
}

// Passes the shell's hooks on to one smoke state, which the watchdog and the driver reach through
// state() after casting the hooks back to this type.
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
  // The watchdog's sources read site_ and failure_ through this object, so its thread must end
  // before any member goes. Without a started watchdog there is nothing to join.
  ~RunningMockServices() override {
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
    }
  }
  std::string site_base_url() const override { return site_.base_url(); }
  std::shared_ptr<SmokeHooks> make_smoke_hooks() override { return std::make_shared<SmokeNotes>(); }
  // The watchdog asks with the same process id, so the folders the set-up makes are the ones it is
  // given.
  Folders smoke_folders() const override {
    auto f = mock::smoke_run_folders(::getpid());
    return Folders{f.downloads, f.data};
  }

  void start_smoke_watchdog(const std::shared_ptr<SmokeHooks>& hooks, std::shared_ptr<Clock> clock,
                            std::function<void(int)> exit) override {
    auto notes = std::dynamic_pointer_cast<SmokeNotes>(hooks);
    // Hooks of another type, or null, start nothing, and neither does a second call while a
    // watchdog is held.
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
        .before_removal = stop_web_engine_helpers,
    };
    // The thread shares ownership of the notes, so the smoke state outlives the caller's hooks.
    // The stop token is the one the destructor signals.
    watchdog_ = std::jthread([notes, sources = std::move(sources), clock = std::move(clock),
                              exit = std::move(exit)](std::stop_token stop) {
      mock::run_smoke_watchdog(*notes->state(), sources, mock::smoke_run_folders(::getpid()), *clock, stop,
                               exit);
    });
  }

  void smoke_driver_failed(std::string text) override {
    std::lock_guard g(failed_mu_);
    // The first failure is kept and later ones are dropped.
    if (!failure_) failure_ = std::move(text);
  }

  void start_smoke_driver(const std::shared_ptr<SmokeHooks>& hooks, AppHandle& app,
                          std::shared_ptr<app::Core> core) override {
    auto notes = std::dynamic_pointer_cast<SmokeNotes>(hooks);
    if (!notes || !core) return;
    // The task holds this object and the handle by plain reference, so it must end before either
    // goes; Shell's destructor calls stop_tasks before its members are destroyed.
    app.spawn("smoke driver", [this, &app, notes, core](std::stop_token stop) {
      auto done = run_smoke_driver(app, *core, *notes->state(), site_, stop);
      // The text is only stored here; the watchdog picks it up through its failure source.
      if (!done) smoke_driver_failed(std::move(done).error());
    });
  }

  void keep_service_state(const std::filesystem::path& file) override {
    // Only a site started outside smoke mode is given a MockService; when the cast yields null,
    // nothing is kept.
    auto service = std::dynamic_pointer_cast<mock::MockService>(site_.extension());
    if (!service) return;
    if (auto kept = service->keep_state_in(file); !kept) logf("{}", kept.error());
  }

  void start_mock_account(AppHandle& app, std::shared_ptr<app::Core> core) override {
    if (!core) return;
    // The task shares ownership of the core, which therefore lives until the sign-in returns. A
    // failed sign-in is logged and the program goes on.
    app.spawn("mock sign-in", [core](std::stop_token) {
      if (auto signed_in = mock::write_mock_session_blocking(*core); !signed_in)
        logf("could not sign in to the mock account: {}", signed_in.error());
      else
        logf("signed in to the mock account ({})", mock::kMockUser);
    });
  }

 private:
  mock::MockSite site_;
  // Guards failure_, which the driver's task writes and the watchdog's thread reads.
  std::mutex failed_mu_;
  std::optional<std::string> failure_;
  std::jthread watchdog_;  // last: stopped before the site goes
};

}  // namespace

std::unique_ptr<MockServices> start_mock_services(bool smoke) {
  if (smoke) return std::make_unique<RunningMockServices>(mock::start_mock_site());
  // The service needs the site's address, so the site gets a function to call with its base URL
  // instead of a finished service.
  return std::make_unique<RunningMockServices>(mock::start_mock_site(
      [](const std::string& base_url) { return std::make_shared<mock::MockService>(base_url); }));
}

}  // namespace mo::shell
