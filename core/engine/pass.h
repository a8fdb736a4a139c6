// One pass over a sync link: the link's run lock with its rule for running
// again, the folder check, the stages in their order and gated by the link's
// options, the final status and the report.
#pragma once

#include <cstdint>
#include <stop_token>

#include "core/app/core.h"
#include "core/app/sync_engine.h"
#include "core/engine/report.h"
#include "core/engine/stages.h"
#include "core/store/sync_links.h"

namespace mo::engine {

// A holder of the lock runs at most this many passes in a row.
inline constexpr int kMaxPassesPerHolder = 3;

// Test-hook point: a pass has published "starting" and runs its stages.
inline constexpr std::string_view kHookPassStarted = "sync.pass.started";

// The linked folder is an existing directory (symbolic links followed); a
// path that cannot be examined counts as missing.
bool linked_folder_exists(const std::string& folder);

class LinkSyncEngine final : public app::SyncEngine {
 public:
  LinkSyncEngine(app::Core& core, EngineStages stages);

  // The pass with its whole report. The link is read first (its error comes
  // back, and nothing is published); a taken lock gives AlreadyRunning at
  // once and asks the holder for one more pass. A holder runs again
  // (unconfirmed) while its passes complete and triggers keep arriving, at
  // most three passes in all; the last report is returned, or the error of
  // reading the link again before a further pass.
  Result<SyncRunReport, sync::LinkError> run_pass(int64_t link_id, bool confirmed,
                                                  std::stop_token stop = {});

  // The inside of one pass, lock held: folder check, "starting", the
  // stages, the final status, the summary. A stop request skips the stages
  // still to come and publishes no final status (the next start of the
  // program shows the link idle).
  SyncRunReport run_link_stages(const store::SyncLink& link, bool confirmed,
                                std::stop_token stop = {});

  Result<app::SyncRunReport, sync::LinkError> run_link_pass(int64_t link_id, bool confirmed,
                                                            std::stop_token stop) override;

  const EngineStages& stages() const { return stages_; }

 private:
  app::Core& core_;
  EngineStages stages_;
};

}  // namespace mo::engine
