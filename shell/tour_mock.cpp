// The test-mock program's walk through the core: it serves the mock site and
// API on 127.0.0.1, opens the core on a temporary data folder with a fixed
// mock sign-in, saves a paper for offline reading through the job runner,
// then lists and searches the offline library, and reports what it saw.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/app/background.h"
#include "core/app/core.h"
#include "core/base/log.h"
#include "core/engine/engine.h"
#include "core/mock/mock_session.h"
#include "core/mock/mock_site.h"
#include "core/offline/library.h"
#include "core/offline/ops_impl.h"
#include "core/offline/save_requests.h"
#include "core/offline/search.h"
#include "core/session/device_name.h"
#include "shell/tour.h"

namespace mo::shell {

namespace {

constexpr int64_t kTourPaper = 1;

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mo-desktop-tour-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer. On failure `path` stays empty, which tour() tests and the destructor respects.
    if (char* p = ::mkdtemp(tmpl.data())) path = p;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

int tour() {
  std::printf("Morsella Desktop (test-mock build): walking the core through a save against the\n");
  std::printf("built-in mock service, without the window.\n\n");

  auto site = mock::try_start_mock_site();
  if (!site) {
    logf("the mock site could not start: {}", site.error().display());
    return 1;
  }
  // Declared after the site and before the core, so on return the core is destroyed first, then
  // the folder is removed, then the site goes. The core thus never outlives its files or its
  // service.
  TempFolder data;
  if (data.path.empty()) {
    log_line("no temporary data folder could be made");
    return 1;
  }

  app::CoreConfig config;
  // The core's environment is built from the address the mock site got when it started, so the
  // site has to be running before the configuration is made.
  config.environment = app::built_in_environment(site->base_url());
  config.data_dir = data.path;
  config.host_interval = Millis(5);
  config.allow_plain_http = true;
  config.api_settings = api::ApiSettings::test_mock();
  config.sync_settings = app::SyncSettings::smoke();
  config.device_name = session::system_device_name();
  config.cookies = std::make_shared<mock::MemoryCookieJar>();
  config.offline_ops = offline::make_library_offline_ops;
  config.sync_engine = engine::link_sync_engine_maker();
  // The configuration is moved away here; later lines take the folder from `data` instead.
  auto opened = app::open_core(std::move(config));
  if (!opened) {
    log_line(opened.error().display());
    return 1;
  }
  app::Core& core = **opened;
  std::printf("mock service   %s\n", site->base_url().c_str());
  std::printf("data folder    %s\n", data.path.c_str());

  // The sign-in comes before the background tasks and the save request, so both start with a
  // session in place.
  if (auto signed_in = mock::write_mock_session_blocking(core); !signed_in) {
    log_line(signed_in.error());
    return 1;
  }
  std::printf("session        %s\n", session::serialize_session_state(core.session->state()).c_str());

  // Subscribed before the tasks start and the save is requested, so that early progress events are
  // not missed.
  auto events = core.events.subscribe();
  app::start_background_tasks(core);
  app::mark_online(core);

  // A good reply means only that the request was taken. Whether the paper was saved is learned
  // from the progress events below.
  auto reply = offline::request_save_paper(core, kTourPaper);
  if (!reply) {
    logf("the save was refused: {}", reply.error().message);
    return 1;
  }
  std::printf("save request   %s\n", offline::serialize_save_reply(*reply).c_str());

  // Follow the paper's progress as the page would, up to a minute.
  bool saved = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  SystemClock wall;
  // The deadline is tested between waits of up to a second each, so a quiet event stream cannot
  // hold the loop for long and the walk may run about a second past the minute. The steady clock
  // keeps changes of the system time from moving the deadline.
  while (std::chrono::steady_clock::now() < until) {
    auto e = events.recv({}, &wall, Millis(1000));
    if (!e) continue;
    const auto* p = std::get_if<app::OfflineProgress>(&e->value);
    // Other kinds of event, and progress of other papers, are passed over without ending the wait.
    if (!p || p->paper_id != kTourPaper) continue;
    std::printf("  progress     %s\n", app::serialize_app_event(*e).c_str());
    if (p->stage == app::OfflineStage::Done) {
      saved = true;
      break;
    }
    // `saved` stays false, so a failed save and a timeout end in the same exit code 1.
    if (p->stage == app::OfflineStage::Failed) break;
  }

  int rc = 0;
  if (!saved) {
    log_line("the paper was not saved");
    rc = 1;
  } else {
    auto rows = offline::offline_list_blocking(*core.store);
    if (rows) {
      auto entries = offline::library_entries(*rows);
      std::printf("library        %s\n",
                  json::to_compact(offline::serialize_library_entry(entries)).c_str());
    }
    auto hits = offline::offline_search_blocking(*core.store, "photons", 5);
    // A search error and an empty result both fail the walk, since the saved paper is expected to
    // contain the word.
    if (!hits || hits->empty()) {
      log_line("searching the saved paper found nothing");
      rc = 1;
    } else {
      std::printf("search photons %s\n",
                  json::to_compact(offline::serialize_search_hits(*hits)).c_str());
    }
  }
  // Stops the core after the last use of its store and while the data folder still exists.
  core.shutdown();
  std::printf("\n%s\n", rc == 0 ? "The core saved, listed and searched a paper offline."
                                 : "The walk through the core failed.");
  return rc;
}

}  // namespace

std::optional<int> run_core_tour(int argc, char** argv) {
  // Starts at 1 to pass over the program's own name. The argument must equal the switch exactly,
  // and its position among the others does not matter.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == kCoreTourSwitch) return tour();
  return std::nullopt;
}

}  // namespace mo::shell
