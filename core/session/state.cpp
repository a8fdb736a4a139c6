/*
 * Writes the sign-in state as JSON and as readable text. Both forms switch on the kind, so a
 * display name or reason left under another kind never shows.
 */
#include "core/session/state.h"

#include <fmt/format.h>

namespace mo::session {

json::OrderedJson SessionState::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  switch (kind) {
    case Kind::SignedIn:
      j["state"] = "signed_in";
      // A missing name becomes an explicit null, so the "display" key is there in both signed-in
      // cases.
      j["display"] = display ? json::OrderedJson(*display) : json::OrderedJson(nullptr);
      break;
    case Kind::SignedOut:
      j["state"] = "signed_out";
      break;
    case Kind::RefreshFailing:
      j["state"] = "refresh_failing";
      j["reason"] = reason;
      break;
  }
  return j;
}

std::string SessionState::debug() const {
  switch (kind) {
    case Kind::SignedIn:
      // Doubled braces print as single ones in the format string; the plain string beside it needs
      // none.
      return display ? fmt::format("SignedIn {{ display: Some({:?}) }}", *display)
                     : std::string("SignedIn { display: None }");
    case Kind::SignedOut: return "SignedOut";
    case Kind::RefreshFailing: return fmt::format("RefreshFailing {{ reason: {:?} }}", reason);
  }
  return "SignedOut";
}

std::string serialize_session_state(const SessionState& s) { return json::to_compact(s.to_json()); }

}  // namespace mo::session
