// Records that cross subsystem borders: connectivity and overall state, the
// offline library's progress, link updates, and the events sent to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app/command_error.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/session/state.h"
#include "core/sync/link_status.h"

namespace mo::app {

enum class Connectivity { Online, Offline };
enum class OverallState { UpToDate, Syncing, Paused, Offline };

std::string_view serialize_connectivity(Connectivity c);
std::string_view serialize_overall_state(OverallState s);
// The connectivity watch holds the "offline" flag.
inline Connectivity connectivity_from_flag(bool offline) {
  return offline ? Connectivity::Offline : Connectivity::Online;
}

enum class OfflineStage {
  Queued, Meta, Transcript, Figures, Pdf, Insights, References, Citations, Evidence, Index,
  Done, Failed, Removed, ProjectSaved,
};
std::string_view offline_stage_text(OfflineStage s);

struct OfflineProgress {
  std::optional<int64_t> job_id;
  std::optional<int64_t> paper_id;
  std::optional<int64_t> project_id;
  OfflineStage stage = OfflineStage::Queued;
  uint64_t done = 0;
  uint64_t total = 0;
  std::optional<std::string> message;
  bool operator==(const OfflineProgress&) const = default;
};

struct LinkUpdate {
  int64_t link_id = 0;
  sync::LinkStatus status;
  std::optional<std::string> message;
  bool operator==(const LinkUpdate&) const = default;
};

struct PreviewProgress {
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const PreviewProgress&) const = default;
};

// What the core sends to the page as "mo://event".
struct AppEvent {
  std::variant<OfflineProgress, LinkUpdate, session::SessionState, Connectivity, OverallState,
               PreviewProgress>
      value;

  static AppEvent offline(OfflineProgress p) { return {std::move(p)}; }
  static AppEvent sync(LinkUpdate u) { return {std::move(u)}; }
  static AppEvent session(session::SessionState s) { return {std::move(s)}; }
  static AppEvent connectivity(Connectivity c) { return {c}; }
  static AppEvent overall(OverallState s) { return {s}; }
  static AppEvent preview(uint64_t done, uint64_t total) { return {PreviewProgress{done, total}}; }

  // "type" first, then the variant's fields; absent optionals are null.
  json::OrderedJson to_json() const;
  bool operator==(const AppEvent&) const = default;
};

std::string serialize_app_event(const AppEvent& e);

// Fails with "signed_out" / "Sign in to Morsella to save papers for offline
// reading." unless the session is signed in (refresh failing counts as in).
Result<Unit, CommandError> require_signed_in_for_offline(const session::SessionState& state);

}  // namespace mo::app
