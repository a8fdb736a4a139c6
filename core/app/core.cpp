/*
 * Builds the core from its config, tracks the tasks it runs and takes them down again. open_core
 * opens the store first, then the session, and wires both into the API client, the downloader and
 * the two contexts, which all share one store, clock and transport. Leftovers of the previous run
 * are tidied during opening, while no task is running. Task handles sit behind one mutex, and
 * shutdown() empties them before it stops and joins the tasks. The small functions at the end
 * change shared state or wake a waiting task.
 */
#include "core/app/core.h"

#include <fmt/format.h>

#include "core/api/curl_transport.h"
#include "core/base/log.h"
#include "core/offline/save.h"
#include "core/session/credentials.h"
#include "core/session/refresh.h"
#include "core/store/sync_links.h"
#include "core/sync/link_status.h"

namespace mo::app {

namespace {

// Offers no cookies: a core opened without the shell's jar reads as signed out.
class NoCookieJar final : public session::CookieSetter {
 public:
  Result<std::vector<session::PageCookie>, std::string> list_cookies() override {
    return fail(std::string(session::kWindowNotOpen));
  }
  Result<Unit, std::string> set_cookie(const session::PageCookie&) override {
    return fail(std::string(session::kWindowNotOpen));
  }
  Result<Unit, std::string> remove_cookie(std::string_view, std::string_view) override {
    return fail(std::string(session::kWindowNotOpen));
  }
};

// A sync that was running when the program last stopped is not running now.
void reset_stale_link_statuses(store::LibraryStore& store) {
  auto links = store::list_sync_link_rows(store);
  if (!links) return;
  for (const auto& link : *links) {
    // Only a syncing status is rewritten; whatever else the last run recorded for a link stays as
    // it was.
    if (!sync::load_link_status(store, link.id).is_syncing()) continue;
    static_cast<void>(sync::save_link_status(store, sync::link_status_key(link.id),
                                             sync::LinkStatus::idle()));
  }
}

}  // namespace

std::string CoreOpenError::display() const {
  // Only the member that matches kind is filled: store for Store, text for Session.
  if (kind == Kind::Store)
    return fmt::format("the offline library could not be opened: {}", store.display());
  return fmt::format("the sign-in session could not be set up: {}", text);
}

std::string CoreOpenError::debug() const {
  if (kind == Kind::Store) return fmt::format("Store({})", store.debug());
  // The {:?} form quotes and escapes the text, so a"b is written as Session("a\"b").
  return fmt::format("Session({:?})", text);
}

Core::~Core() { shutdown(); }

void Core::keep_background_task(TaskHandle h) {
  std::lock_guard g(handles_mu_);
  background_.push_back(std::move(h));
}

TaskHandle Core::spawn_keyed(const std::string& key, std::string name,
                             std::function<void(std::stop_token)> fn) {
  // The new task is started before the earlier one is asked to stop, and the earlier one is not
  // joined here, so the two can overlap for a while. Work under one key has to tolerate that.
  TaskHandle h = tasks_.spawn(std::move(name), std::move(fn));
  std::lock_guard g(handles_mu_);
  if (auto it = keyed_.find(key); it != keyed_.end()) it->second.request_stop();
  // An empty handle, as given after shutdown, is not stored under the key.
  if (h) keyed_[key] = h;
  return h;
}

bool Core::cancel_keyed(const std::string& key) {
  std::lock_guard g(handles_mu_);
  auto it = keyed_.find(key);
  if (it == keyed_.end()) return false;
  // This only asks: the task may still be running when the call returns, and the registry joins it
  // at shutdown.
  it->second.request_stop();
  keyed_.erase(it);
  return true;
}

void Core::shutdown() {
  // The exchange lets one caller through, so the destructor's call does nothing after an explicit
  // shutdown().
  if (shut_down_.exchange(true)) return;
  std::vector<TaskHandle> background;
  std::map<std::string, TaskHandle> keyed;
  {
    // The handles are moved out so that the lock is free during the stopping and joining below. A
    // task that is ending may still call spawn_keyed or cancel_keyed, and joining it with
    // handles_mu_ held would deadlock.
    std::lock_guard g(handles_mu_);
    background.swap(background_);
    keyed.swap(keyed_);
  }
  // The long-lived tasks first, so none of them starts new work while the
  // rest are being stopped.
  for (auto& h : background) h.request_stop();
  for (auto& [key, h] : keyed) h.request_stop();
  tasks_.stop_all();
  // The watch tasks have ended; dropping the watchers stops their threads.
  std::map<int64_t, FolderWatchEntry> watchers;
  {
    // Swapped out for the same reason: the watchers are destroyed after folder_watchers_mu is
    // released, so stopping their threads never happens under it.
    std::lock_guard g(folder_watchers_mu);
    watchers.swap(folder_watchers);
  }
  watchers.clear();
}

// Only a store or session failure makes the opening fail, and both are settled before the Core
// object exists, so a caller gets either an error or a fully wired core. The cleanup steps drop
// their errors and leave the data for a later opening.
Result<CorePtr, CoreOpenError> open_core(CoreConfig config) {
  auto clock = config.clock ? config.clock : make_system_clock();
  auto http = config.http ? config.http : api::make_curl_transport();
  auto cookies = config.cookies ? config.cookies : std::make_shared<NoCookieJar>();

  auto opened = store::open_store(config.data_dir);
  if (!opened) return fail(CoreOpenError::from_store(std::move(opened).error()));
  store::StorePtr store = std::move(*opened);
  // Housekeeping only: a failure here leaves the rows for the next opening.
  static_cast<void>(drop_finished_jobs(*store, clock->unix_now()));

  const Environment& env = config.environment;
  std::vector<uint16_t> ports(env.loopback_ports.begin(), env.loopback_ports.end());
  auto settings = session::session_settings_for(config.region, env.sign_in_host, env.client_id,
                                                std::move(ports), env.site_url.scheme == "https");
  if (!settings) return fail(CoreOpenError::session(settings.error().display()));
  auto session = session::open_session_store(std::move(*settings), cookies, http, clock);
  if (!session) return fail(CoreOpenError::session(session.error().display()));

  auto core = std::make_shared<Core>();
  core->environment = config.environment;
  core->data_dir = config.data_dir;
  core->store = store;
  core->session = *session;
  core->clock = clock;
  core->notifier = config.notifier ? config.notifier : std::make_shared<SilentNotifier>();
  // The client gets a credential source built on the session rather than a fixed credential, so
  // core->session has to be set before this point.
  core->api = std::make_shared<api::ApiClient>(
      env.api_url.to_string(), config.api_settings,
      std::make_shared<session::SessionCredentialSource>(core->session), clock, http);

  api::FetcherSettings fetch;
  fetch.user_agent = config.user_agent;
  fetch.host_interval = config.host_interval;
  fetch.timeout = config.timeout;
  fetch.max_bytes = config.max_bytes;
  fetch.allow_plain_http = config.allow_plain_http;
  core->fetcher = std::make_shared<api::Fetcher>(std::move(fetch), http, clock);

  auto offline = std::make_shared<OfflineLibrary>();
  offline->store = store;
  offline->api = core->api;
  offline->fetcher = core->fetcher;
  offline->clock = clock;
  offline->offline_root = config.data_dir / "offline";
  offline->progress = std::make_shared<Broadcast<OfflineProgress>>(kProgressCapacity);
  offline->settings = config.offline_settings;
  core->offline = offline;

  auto link_updates = std::make_shared<Broadcast<LinkUpdate>>(kLinkUpdateCapacity);
  // Has to run before any sync can start; later it could set a link that really is syncing back to
  // idle.
  reset_stale_link_statuses(*store);

  auto sync = std::make_shared<SyncContext>();
  sync->store = store;
  sync->api = core->api;
  sync->fetcher = core->fetcher;
  sync->offline = offline;
  sync->clock = clock;
  sync->link_updates = std::move(link_updates);
  sync->device_name = config.device_name;
  sync->settings = config.sync_settings;
  core->sync = sync;

  // A removal stopped between its rows and its folder left the folder;
  // nothing runs yet, so no save can be writing into one.
  static_cast<void>(offline::remove_orphan_bundle_folders(*store, offline->offline_root));

  if (config.offline_ops)
    core->offline_ops = config.offline_ops(offline);
  else
    logf("no offline library operations: saved-paper jobs stay queued");
  // This maker receives the whole core, so it runs after the contexts and offline_ops are in
  // place. The folder watcher starter is assigned only afterwards, so a maker can't use it yet.
  if (config.sync_engine) core->sync_engine = config.sync_engine(*core);
  core->folder_watcher = config.folder_watcher;
  return core;
}

void mark_online(Core& core) {
  {
    std::lock_guard g(core.page_load_mu);
    core.page_load.attempt_pending = false;
  }
  // Sent after the lock is released, so a receiver that wakes and takes page_load_mu finds it free
  // and the attempt already cleared. The flag means offline, hence false here.
  core.connectivity.send_if_changed(false);
}

void mark_offline(Core& core) {
  {
    std::lock_guard g(core.page_load_mu);
    core.page_load.attempt_pending = false;
  }
  // A repeated call while already offline still clears a pending attempt but publishes nothing
  // new.
  core.connectivity.send_if_changed(true);
}

void mark_wanted_now(Core& core, int64_t paper_id) { core.wanted_now.insert(paper_id); }

void forget_wanted_now(Core& core, int64_t paper_id) { core.wanted_now.erase(paper_id); }

void wake_job_runner(Core& core) { core.job_wake.notify_one(); }

}  // namespace mo::app
