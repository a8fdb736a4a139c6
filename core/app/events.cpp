/*
 * Turns the core's progress records and states into the JSON text that the page receives. The type
 * held in an event's variant decides which fields to_json writes, with enum values passed through
 * the name functions here, and serialize_app_event then makes the object compact text. A separate
 * gate refuses offline saving to a signed-out session.
 */
#include "core/app/events.h"

#include <array>

namespace mo::app {

namespace {
// Indexed by the numeric value of OfflineStage, so the order must match the enum: Index is 9 and
// entry 9 is "index". A stage added only to the enum would be read past the end.
constexpr std::array<std::string_view, 14> kStages = {
    "queued",    "meta",     "transcript", "figures", "pdf",     "insights", "references",
    "citations", "evidence", "index",      "done",    "failed",  "removed",  "project_saved"};

}  // namespace

std::string_view serialize_connectivity(Connectivity c) {
  return c == Connectivity::Online ? "online" : "offline";
}

std::string_view serialize_overall_state(OverallState s) {
  switch (s) {
    case OverallState::UpToDate: return "up_to_date";
    case OverallState::Syncing: return "syncing";
    case OverallState::Paused: return "paused";
    case OverallState::Offline: return "offline";
  }
  // Reached only by a value outside the enumerators, since each named one returns above.
  return "up_to_date";
}

std::string_view offline_stage_text(OfflineStage s) { return kStages[static_cast<size_t>(s)]; }

json::OrderedJson AppEvent::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, OfflineProgress>) {
          j["type"] = "offline";
          j["job_id"] = json::nullable(v.job_id);
          j["paper_id"] = json::nullable(v.paper_id);
          j["project_id"] = json::nullable(v.project_id);
          j["stage"] = std::string(offline_stage_text(v.stage));
          j["done"] = v.done;
          j["total"] = v.total;
          j["message"] = json::nullable(v.message);
        } else if constexpr (std::is_same_v<T, LinkUpdate>) {
          j["type"] = "sync";
          j["link_id"] = v.link_id;
          j["status"] = v.status.to_json();
          j["message"] = json::nullable(v.message);
        } else if constexpr (std::is_same_v<T, session::SessionState>) {
          j["type"] = "session";
          j["session"] = v.to_json();
        } else if constexpr (std::is_same_v<T, Connectivity>) {
          j["type"] = "connectivity";
          j["reach"] = std::string(serialize_connectivity(v));
        } else if constexpr (std::is_same_v<T, OverallState>) {
          j["type"] = "overall";
          j["overall"] = std::string(serialize_overall_state(v));
        } else {
          // The remaining alternative is PreviewProgress. A new variant type without its own
          // branch would land here, and would compile as a preview if it had done and total
          // fields.
          j["type"] = "preview";
          j["done"] = v.done;
          j["total"] = v.total;
        }
      },
      value);
  return j;
}

std::string serialize_app_event(const AppEvent& e) { return json::to_compact(e.to_json()); }

Result<Unit, CommandError> require_signed_in_for_offline(const session::SessionState& state) {
  if (!state.is_signed_out()) return Unit{};
  return fail(command_error(code::kSignedOut,
                            "Sign in to Morsella to save papers for offline reading."));
}

}  // namespace mo::app
