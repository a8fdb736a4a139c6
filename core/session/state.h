// The user-visible sign-in state, derived from the page's stored session.
#pragma once

#include <optional>
#include <string>

#include "core/base/json.h"

namespace mo::session {

struct SessionState {
  enum class Kind { SignedIn, SignedOut, RefreshFailing };
  Kind kind = Kind::SignedOut;
  std::optional<std::string> display;  // SignedIn
  std::string reason;                  // RefreshFailing

  static SessionState signed_in(std::optional<std::string> display) {
    return {Kind::SignedIn, std::move(display), {}};
  }
  static SessionState signed_out() { return {Kind::SignedOut, std::nullopt, {}}; }
  static SessionState refresh_failing(std::string reason) {
    return {Kind::RefreshFailing, std::nullopt, std::move(reason)};
  }

  bool is_signed_out() const { return kind == Kind::SignedOut; }
  bool operator==(const SessionState&) const = default;

  // {"state":"signed_in","display":…} / {"state":"signed_out"} /
  // {"state":"refresh_failing","reason":…}
  json::OrderedJson to_json() const;
  // SignedOut, SignedIn { display: Some("x") }, RefreshFailing { reason: "x" }
  std::string debug() const;
};

std::string serialize_session_state(const SessionState& s);

}  // namespace mo::session
