#include "shell/app/core_settings.h"

#include "core/engine/engine.h"
#include "core/offline/ops_impl.h"
#include "core/sync/folder_watch.h"

namespace mo::shell {

app::CoreConfig core_settings(const app::Environment& environment,
                              std::filesystem::path data_dir, std::string device_name) {
  const bool mock = environment.mode == app::EnvironmentKind::TestMock;
  app::CoreConfig c;
  c.environment = environment;
  c.data_dir = std::move(data_dir);
  c.region = "eu-west-2";
  c.user_agent = "Mozilla/5.0 (compatible; MorsellaDesktop)";
  c.device_name = std::move(device_name);
  // The file fetcher.
  c.host_interval = mock ? Millis(5) : Millis(3000);
  c.timeout = Millis(60'000);
  c.max_bytes = 209'715'200;
  c.allow_plain_http = mock;
  // The sync engine and the folder scan, the API client, the offline library.
  c.sync_settings = mock ? app::SyncSettings::smoke() : app::SyncSettings::production();
  c.api_settings = mock ? api::ApiSettings::test_mock() : api::ApiSettings::production();
  c.offline_settings = app::OfflineSettings{};
  c.clock = make_system_clock();
  c.offline_ops = offline::make_library_offline_ops;
  c.sync_engine = engine::link_sync_engine_maker();
  c.folder_watcher = sync::make_inotify_folder_watcher();
  return c;
}

}  // namespace mo::shell
