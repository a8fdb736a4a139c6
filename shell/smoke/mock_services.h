// What only the test-mock program has: its own mock site and API on
// 127.0.0.1, the pieces of smoke-test mode, and outside smoke-test mode the
// mock account a person trying the program is signed in to. The production
// program's start_mock_services gives nothing, so no mock code is linked
// into it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"

#include "shell/app/shell_parts.h"

namespace mo::app {
class Core;
}

namespace mo::shell {

class AppHandle;

class MockServices {
 public:
  virtual ~MockServices() = default;  // stops the site and joins its threads
  // "http://127.0.0.1:{port}/"
  virtual std::string site_base_url() const = 0;
  // A fresh smoke state, behind the shell's hooks.
  virtual std::shared_ptr<SmokeHooks> make_smoke_hooks() = 0;
  // The smoke run's downloads and data folders (fresh temporary folders
  // named after the process id).
  struct Folders {
    std::filesystem::path downloads;
    std::filesystem::path data;
  };
  virtual Folders smoke_folders() const = 0;
  // Smoke-test mode: starts the watchdog on a thread of its own. It watches
  // the smoke state behind `hooks` (made by make_smoke_hooks) and the mock
  // site, and ends the run through `exit` with 0, 3 or 4 after printing its
  // verdict and removing both folders. Stopped and joined with the services.
  virtual void start_smoke_watchdog(const std::shared_ptr<SmokeHooks>& hooks, std::shared_ptr<Clock> clock,
                                    std::function<void(int)> exit) = 0;
  // The smoke driver's failure, which ends the run with 4.
  virtual void smoke_driver_failed(std::string text) = 0;
  // Smoke-test mode: starts the smoke driver as a task of the shell's own
  // (stopped before the services go); its failure goes to
  // smoke_driver_failed.
  virtual void start_smoke_driver(const std::shared_ptr<SmokeHooks>& hooks, AppHandle& app,
                                  std::shared_ptr<app::Core> core) = 0;
  // Outside smoke-test mode: signs the program in to the mock account, as a
  // task of the shell's own, once the main window can take the cookies.
  virtual void start_mock_account(AppHandle& app, std::shared_ptr<app::Core> core) = 0;
  // Outside smoke-test mode: the mock service keeps what its imports and
  // Files area hold in `file` (in the program's own data folder), so the
  // next run finds them again.
  virtual void keep_service_state(const std::filesystem::path& file) = 0;
};

// Starts the mock site (a failure to bind stops the program with "the mock
// site starts"). In smoke-test mode the site serves exactly its fixed routes;
// otherwise it also keeps a small stateful service for a person trying the
// program (core/mock/mock_service.h). The production program returns null.
std::unique_ptr<MockServices> start_mock_services(bool smoke);

}  // namespace mo::shell
