// The core object: everything the program's logic shares for the whole run
// (store, session, API client, downloader, contexts, event channels and the
// run-time state the background tasks coordinate through), its opening, and
// the small operations on it that the shell and the commands call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api/client.h"
#include "core/api/fetch.h"
#include "core/api/http.h"
#include "core/app/contexts.h"
#include "core/app/environment.h"
#include "core/app/events.h"
#include "core/app/jobs.h"
#include "core/app/notice.h"
#include "core/app/sync_engine.h"
#include "core/base/clock.h"
#include "core/base/id_set.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/offline/ops.h"
#include "core/session/cookies.h"
#include "core/session/session_store.h"
#include "core/store/store.h"
#include "core/sync/watcher.h"

namespace mo::app {

class Core;

// The offline library's operations and the sync engine work on pieces the
// opening builds, so the config carries makers that receive them.
using OfflineOpsMaker =
    std::function<std::shared_ptr<offline::OfflineOps>(const std::shared_ptr<OfflineLibrary>&)>;
using SyncEngineMaker = std::function<std::shared_ptr<SyncEngine>(Core&)>;

// What the shell hands open_core. Defaults are the production values.
struct CoreConfig {
  Environment environment;
  std::filesystem::path data_dir;
  std::string region = "eu-west-2";
  // The downloader.
  std::string user_agent = "Mozilla/5.0 (compatible; MorsellaDesktop)";
  Millis host_interval{3000};  // 5 ms in smoke-test mode
  Millis timeout{60'000};
  uint64_t max_bytes = 209'715'200;
  bool allow_plain_http = false;  // true in smoke-test mode
  std::string device_name = "computer";
  SyncSettings sync_settings;
  api::ApiSettings api_settings;
  session::CookieSetterPtr cookies;  // the main window's cookie jar
  NotifierPtr notifier;              // none: notices are dropped
  std::shared_ptr<Clock> clock;      // none: the system clock
  OfflineSettings offline_settings;

  // Seams filled by the shell and the later modules.
  api::TransportPtr http;            // none: libcurl
  OfflineOpsMaker offline_ops;       // none: the job runner leaves jobs queued
  SyncEngineMaker sync_engine;       // none: sync runs do nothing
  std::shared_ptr<sync::FolderWatcherStarter> folder_watcher;  // none: no folder is watched
};

struct CoreOpenError {
  enum class Kind { Store, Session };
  Kind kind = Kind::Store;
  store::StoreError store;  // Store
  std::string text;         // Session

  static CoreOpenError from_store(store::StoreError e) { return {Kind::Store, std::move(e), {}}; }
  static CoreOpenError session(std::string t) { return {Kind::Session, {}, std::move(t)}; }

  // "the offline library could not be opened: {}" /
  // "the sign-in session could not be set up: {}"
  std::string display() const;
  // Store(…) / Session("…")
  std::string debug() const;
};

// The shell's attempt to load the site in the main window.
struct PageLoad {
  uint64_t generation = 0;
  bool attempt_pending = false;
};

// A watched link: its folder watcher and the task that turns its signals
// into sync runs.
struct FolderWatchEntry {
  std::unique_ptr<sync::FolderWatcher> watcher;
  TaskHandle task;
};

// Created once by open_core and shared by the shell, the commands and the
// tasks. Tasks borrow the Core rather than own it: shutdown() (also run by
// the destructor) stops and joins every task before any member goes away.
class Core {
 public:
  Core() = default;
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  Environment environment;
  std::filesystem::path data_dir;
  store::StorePtr store;
  session::SessionPtr session;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<api::Fetcher> fetcher;
  std::shared_ptr<OfflineLibrary> offline;
  std::shared_ptr<SyncContext> sync;
  std::shared_ptr<offline::OfflineOps> offline_ops;
  std::shared_ptr<SyncEngine> sync_engine;
  std::shared_ptr<sync::FolderWatcherStarter> folder_watcher;
  NotifierPtr notifier;
  std::shared_ptr<Clock> clock;

  Broadcast<AppEvent> events{kEventCapacity};
  // The "offline" flag: false (online) until the shell learns otherwise.
  Watch<bool> connectivity{false};
  std::mutex page_load_mu;
  PageLoad page_load;
  // Raised by each new Google sign-in; a waiting one stops when it changes.
  std::mutex sign_in_generation_mu;
  Watch<uint64_t> sign_in_generation{0};
  std::atomic<uint32_t> active_sign_ins{0};

  Notify job_wake;   // the job runner's wake-up
  Notify sync_wake;  // the sync gate's wake-up

  IdSet syncing_links;  // links whose last forwarded status was syncing
  IdSet wanted_now;     // papers the user asked to save now

  std::mutex folder_watchers_mu;
  std::map<int64_t, FolderWatchEntry> folder_watchers;

  // Per link, the count of papers awaiting confirmation last announced.
  std::mutex confirm_counts_mu;
  std::map<int64_t, uint64_t> confirm_counts;

  LinkRuns link_runs;

  std::atomic<bool> job_running{false};
  std::atomic<bool> paused_notice_shown{false};
  std::atomic<bool> last_can_sync{false};

  // Starts a task on its own thread, owned by the core. Empty after shutdown.
  TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn) {
    return tasks_.spawn(std::move(name), std::move(fn));
  }
  // The long-lived background tasks, kept so shutdown can stop them first.
  void keep_background_task(TaskHandle h);
  // A task that a later request for the same key replaces (the earlier one
  // is asked to stop); shutdown stops them all.
  TaskHandle spawn_keyed(const std::string& key, std::string name,
                         std::function<void(std::stop_token)> fn);
  // Asks the key's task to stop; false when there is none.
  bool cancel_keyed(const std::string& key);
  // Tasks started and not yet ended.
  size_t running_tasks() { return tasks_.running(); }

  // Tells the core which thread serves the cookie jar (the GTK main thread):
  // calls that read cookies refuse to run there, since they would wait for
  // that thread itself.
  void set_main_thread(std::thread::id id) { main_thread_.store(id); }
  bool on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

  // Stops every task (background, keyed, sync runs, folder watches), joins
  // them and drops the folder watchers. Called by the shell at exit; safe to
  // call twice; nothing starts afterwards.
  void shutdown();

 private:
  std::atomic<std::thread::id> main_thread_{};
  std::mutex handles_mu_;
  std::vector<TaskHandle> background_;
  std::map<std::string, TaskHandle> keyed_;
  std::atomic<bool> shut_down_{false};
  // Last, so it is destroyed first should shutdown() not have run.
  TaskRegistry tasks_;
};

using CorePtr = std::shared_ptr<Core>;

// Builds the core: data folder and database (migrations run, stale syncing
// link statuses reset to idle), session, API client, downloader, contexts
// and channels. Starts no task.
Result<CorePtr, CoreOpenError> open_core(CoreConfig config);

// The site answered: clears the pending load attempt, then publishes online.
void mark_online(Core& core);
// The site could not be loaded in time: clears the attempt, publishes offline.
void mark_offline(Core& core);
// The user asked to save or retry this paper now: its outcome gets a notice.
void mark_wanted_now(Core& core, int64_t paper_id);
// The request ended without a save (cancelled, removed, already saved): no
// notice may follow from a later, unrelated save of the paper.
void forget_wanted_now(Core& core, int64_t paper_id);
// Work was queued: an idle job runner starts at once.
void wake_job_runner(Core& core);

// jobs_pending_for on the core's store.
inline JobsPending jobs_pending_for(Core& core, std::optional<int64_t> paper_id,
                                    std::optional<int64_t> project_id) {
  return jobs_pending_for(*core.store, paper_id, project_id);
}

}  // namespace mo::app
