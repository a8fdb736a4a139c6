// The shell's managed state: one instance for the whole run, made by the
// set-up and looked up by type through the application handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/app/environment.h"
#include "core/base/url.h"
#include "shell/app/named_lock.h"
#include "shell/app/shell_parts.h"

namespace mo::shell {

struct State {
  State(app::Environment env, std::filesystem::path downloads,
        std::shared_ptr<SmokeHooks> smoke_hooks)
      : environment(std::move(env)),
        downloads_dir(std::move(downloads)),
        smoke(std::move(smoke_hooks)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const app::Environment environment;
  const std::filesystem::path downloads_dir;
  // Present only in smoke-test mode.
  const std::shared_ptr<SmokeHooks> smoke;

  // The last page of the site's origin that finished loading in the main window.
  NamedLock<std::optional<url::Url>> current_url{"url lock"};
  NamedLock<double> zoom{"zoom lock", 1.0};
  // Target paths of downloads started and not yet finished. A failed holder
  // does not make it unusable: it is only ever a set of names.
  std::mutex downloads_mu;
  std::set<std::filesystem::path> downloads;
  NamedLock<std::shared_ptr<ShellMenus>> menus{"menus lock"};
  NamedLock<std::shared_ptr<ShellTray>> tray{"tray lock"};

  // A checkout page was opened in the system browser since the last focus.
  std::atomic<bool> checkout_opened{false};
  // The offline library is shown because the site could not be reached.
  std::atomic<bool> offline_page{false};
  // When the main window last lost its web process (the core's clock, ms): a
  // page that ends its process at once is not loaded in a loop.
  std::atomic<int64_t> web_process_gone_ms{INT64_MIN};
  // The main window shows (or is loading) a page that is not one of ours.
  std::atomic<bool> remote_page{false};
};

}  // namespace mo::shell
