// The two contexts the offline library and the folder sync work on: each
// holds only the shared pieces it needs, plus its settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/api/client.h"
#include "core/api/fetch.h"
#include "core/app/events.h"
#include "core/base/clock.h"
#include "core/base/runtime.h"
#include "core/offline/cancel_set.h"
#include "core/offline/search_turns.h"
#include "core/store/store.h"
#include "core/sync/link_status.h"
#include "core/pdf/read_limits.h"
#include "core/sync/scan.h"

namespace mo::app {

// The offline library's limits; the same in every mode.
struct OfflineSettings {
  uint64_t default_storage_cap = 5'368'709'120;   // used when the cap setting is absent
  int64_t recheck_interval_s = 86'400;            // freshness re-check interval
  uint64_t citations_per_save = 200;
  uint64_t transcript_window_chars = 100'000;
  uint64_t figure_max_bytes = 20'971'520;
  uint64_t pdf_max_bytes = 157'286'400;
  int64_t max_job_attempts = 5;                   // the job runner's attempt limit
};

// The sync engine's and project files sync's values, in their fixed order:
// 5 s, 10 s, 64 MiB, 65,536, 8 MiB, 2, 600 s, 10, 25, 64 MiB, 32, 50,000,
// 3,600, 20,000, 3.
struct SyncSettings {
  Millis follow_wait{5000};           // 50 ms in smoke-test mode
  pdf::PdfLimits pdf_limits;
  Millis resync_interval{600'000};    // the periodic resync
  uint64_t confirm_above = 10;
  uint64_t import_chunk = 25;
  sync::ScanLimits scan_limits;
  int64_t files_recheck_secs = 3'600;
  uint64_t files_max_local_files = 20'000;
  // The longest path under the Files folder the walk takes (the system's
  // own limit less the folder's path): past it, it is a place left out.
  uint64_t files_max_path_bytes = 4'095;
  uint32_t follow_polls = 3;
  pdf::PdfReaderProgram pdf_reader;  // where PDFs are parsed: next to the program unless set

  static SyncSettings production() { return SyncSettings{}; }
  static SyncSettings smoke() {
    SyncSettings s;
    s.follow_wait = Millis(50);
    return s;
  }
};

struct OfflineLibrary {
  store::StorePtr store;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<api::Fetcher> fetcher;
  std::shared_ptr<Clock> clock;
  std::filesystem::path offline_root;  // "<data>/offline"; created when first needed
  std::shared_ptr<Broadcast<OfflineProgress>> progress;  // capacity 256
  OfflineSettings settings;
  offline::CancelSet cancelled_papers;
  offline::SearchTurns searches;  // the library page's

  // Sending never blocks and never fails; with no receiver the record is dropped.
  void send_progress(OfflineProgress p) const { progress->send(std::move(p)); }
};

struct SyncContext {
  store::StorePtr store;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<api::Fetcher> fetcher;
  std::shared_ptr<OfflineLibrary> offline;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Broadcast<LinkUpdate>> link_updates;  // capacity 256
  std::string device_name;
  SyncSettings settings;
};

inline constexpr size_t kProgressCapacity = 256;
inline constexpr size_t kLinkUpdateCapacity = 256;
inline constexpr size_t kEventCapacity = 512;

// Saves the link's new status (a failed write is dropped: the stored status
// stays as it was) and tells the page through the link-update channel.
void publish_link_status(const SyncContext& ctx, int64_t link_id, const sync::LinkStatus& status,
                         std::optional<std::string> message = std::nullopt);

}  // namespace mo::app
