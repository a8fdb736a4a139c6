// The user-visible state of a sync link, stored per link in the settings table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/store/store.h"

namespace mo::sync {

enum class SyncStage { Starting, Scanning, Importing, FollowingImports, Mirroring, Files, Finished };
enum class PauseReason { SignedOut, FolderNotFound };

std::string_view sync_stage_text(SyncStage s);
std::optional<SyncStage> sync_stage_from_text(std::string_view t);
std::string_view pause_reason_text(PauseReason r);
std::optional<PauseReason> pause_reason_from_text(std::string_view t);
// "SignedOut" / "FolderNotFound", for diagnostics.
std::string_view pause_reason_debug(PauseReason r);
// Writes the one member "reason" of a paused status or a paused run's
// outcome into the object being written.
void serialize_pause_reason_field(json::OrderedJson& object, PauseReason r);

struct LinkStatus {
  enum class Kind { Idle, UpToDate, Syncing, Paused, Failing };
  Kind kind = Kind::Idle;
  int64_t at = 0;                          // UpToDate, Failing
  SyncStage stage = SyncStage::Starting;   // Syncing
  uint64_t done = 0, total = 0;            // Syncing
  PauseReason reason = PauseReason::SignedOut;  // Paused
  std::string error;                       // Failing

  static LinkStatus idle() { return {}; }
  static LinkStatus up_to_date(int64_t at);
  static LinkStatus syncing(SyncStage stage, uint64_t done, uint64_t total);
  static LinkStatus paused(PauseReason reason);
  static LinkStatus failing(std::string error, int64_t at);

  bool is_syncing() const { return kind == Kind::Syncing; }
  bool operator==(const LinkStatus&) const = default;

  // "state" first, then the variant's fields.
  json::OrderedJson to_json() const;
};

std::string serialize_link_status(const LinkStatus& s);
// Strict reading of a stored status; any deviation is an error.
json::JResult<LinkStatus> deserialize_link_status(std::string_view text);

// "sync.status.{link_id}"
std::string link_status_key(int64_t link_id);
// Never fails: a missing key, a store failure or an unreadable text is Idle.
LinkStatus load_link_status(store::LibraryStore& store, int64_t link_id);
// Stores the status under `key`. Background callers may drop the error.
store::StoreResult<Unit> save_link_status(store::LibraryStore& store, std::string_view key,
                                          const LinkStatus& status);

}  // namespace mo::sync
