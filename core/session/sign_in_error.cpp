/*
 * Turns a failed sign-in into two texts: a sentence for the user, picked by the kind of failure,
 * and a short form that names the kind for log lines. The detail never appears in the user's
 * sentence; only Provider looks at it, to choose between two fixed texts.
 */
#include "core/session/sign_in_error.h"

#include <fmt/format.h>

namespace mo::session {

const std::string_view kSignInNotSwitchedOn =
    "Google sign-in is not switched on for this build yet. Sign in with your email address and "
    "password instead.";

std::string google_sign_in_error_message(const GoogleSignInError& e) {
  using K = GoogleSignInError::Kind;
  switch (e.kind) {
    case K::PortsInUse:
      return "Google sign-in could not start because the addresses it needs are in use. Close "
             "any other copy of Morsella and try again, or sign in with your email address and "
             "password.";
    case K::TimedOut: {
      // The sentence goes on after a comma, so a copy of the shared text gets a small first
      // letter: "..., google sign-in is not switched on".
      std::string inner(kSignInNotSwitchedOn);
      inner[0] = 'g';
      return fmt::format(
          "Google sign-in did not finish in time. If the Google page showed a redirect error, {}",
          inner);
    }
    case K::Provider:
      // Both codes hold only lower-case letters and '_' and are shorter than 40, so they pass
      // filter_error_code unchanged and still match here.
      if (e.detail == "redirect_mismatch" || e.detail == "invalid_request")
        return std::string(kSignInNotSwitchedOn);
      return "Google sign-in was not completed.";
    case K::MissingCode:
    case K::NoUser:
      return "Google sign-in did not give the app what it needed. Please try again.";
    case K::Exchange:
      return "Google sign-in could not be finished. Check your internet connection and try again.";
    case K::Store:
      return "Google sign-in worked, but the app could not save the sign-in. Please try again.";
    case K::Local:
      return "Google sign-in could not listen for the browser's reply. Please try again.";
    case K::Cancelled:
      return {};
  }
  return {};
}

std::string GoogleSignInError::display() const { return google_sign_in_error_message(*this); }

std::string GoogleSignInError::debug() const {
  using K = Kind;
  std::string_view name;
  switch (kind) {
    case K::PortsInUse: name = "PortsInUse"; break;
    case K::TimedOut: name = "TimedOut"; break;
    case K::Provider: name = "Provider"; break;
    case K::MissingCode: name = "MissingCode"; break;
    case K::Exchange: name = "Exchange"; break;
    case K::NoUser: name = "NoUser"; break;
    case K::Store: name = "Store"; break;
    case K::Local: name = "Local"; break;
    case K::Cancelled: name = "Cancelled"; break;
  }
  // The brackets appear even around an empty detail: "Exchange()".
  if (kind == K::Provider || kind == K::Exchange || kind == K::Store)
    return fmt::format("{}({})", name, detail);
  return std::string(name);
}

std::string filter_error_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    // The limit counts kept characters, not those read: "Access_Denied" gives "ccess_enied", and
    // the two dropped capitals use up none of the 40.
    if (out.size() == 40) break;
    if ((c >= 'a' && c <= 'z') || c == '_') out += c;
  }
  return out;
}

}  // namespace mo::session
