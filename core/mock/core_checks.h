// The smoke run's two checks on what the core did, not on what the window
// shows: the paper the test page asked to save became a whole bundle on disk,
// and a pass over a linked folder left the member's own files alone. Each
// gives success or the one failure text the driver passes on. Both block the
// calling task; every wait goes through the core's clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "core/app/sync_engine.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/offline/errors.h"

namespace mo::mock {

// The mock service's paper (the one the cookie page saves) and project.
inline constexpr int64_t kSmokePaperId = 1;
inline constexpr int64_t kSmokeProjectId = 7;

inline constexpr Millis kBundlePollPause{50};
inline constexpr Millis kSmokeSyncTimeLimit{30'000};
inline constexpr Millis kSmokeSyncRetryPause{20};

// The smoke paper's offline status turns ready within `limit` (polled every
// 50 ms), its bundle holds the files a ready bundle must, and every recorded
// file matches its record.
Result<Unit, std::string> check_saved_paper_bundle(app::Core& core, Millis limit,
                                                   std::stop_token stop = {});

struct BundleFilesCheck {
  std::vector<std::string> missing;     // recorded files that could not be read, in record order
  std::vector<std::string> mismatched;  // recorded files of another size or hash, in record order
  int64_t paper_id = 0;
  bool ok = false;                      // both lists empty
  bool operator==(const BundleFilesCheck&) const = default;
};

// Reads every recorded file of the paper's bundle back and compares its size,
// then its SHA-256, with the record. Files without a record are not looked at.
offline::OfflineResult<BundleFilesCheck> verify_bundle_files(const app::OfflineLibrary& library,
                                                             int64_t paper_id);

// One unconfirmed pass of the link, tried again every 20 ms for up to 30 s
// while another pass holds the link; none when the core cannot sync.
std::optional<app::SyncRunReport> sync_once_when_free(app::Core& core, int64_t link_id,
                                                      std::stop_token stop = {});

// Links `folder` to the smoke project (import and mirror on), runs one pass
// and checks that it completed without a stage failure, changed or removed
// none of the folder's files outside "Morsella", and mirrored the project
// with its bibliography. The link stays.
Result<Unit, std::string> check_sync_link_leaves_files(app::Core& core,
                                                       const std::filesystem::path& folder,
                                                       std::stop_token stop = {});

}  // namespace mo::mock
