// Why a desktop Google sign-in did not finish, and what the user is told.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mo::session {

struct GoogleSignInError {
  enum class Kind {
    PortsInUse,   // no loopback port could be bound
    TimedOut,     // the redirect did not arrive within the time limit
    Provider,     // the redirect carried an `error` parameter (detail: the code, filtered)
    MissingCode,  // the redirect had no (or an empty) `code`
    Exchange,     // the code exchange failed (detail: a short text)
    NoUser,       // the access token named no user
    Store,        // the tokens could not be written to the page's cookies (detail)
    Local,        // the listener's address, an address join or an accept failed
    // The wait was stopped: a newer attempt, "Cancel Google sign-in" or the
    // program's exit. The caller knows why and tells the user nothing.
    Cancelled,
  };
  Kind kind = Kind::Local;
  std::string detail;  // Provider, Exchange, Store; never a code or a token

  static GoogleSignInError ports_in_use() { return {Kind::PortsInUse, {}}; }
  static GoogleSignInError timed_out() { return {Kind::TimedOut, {}}; }
  static GoogleSignInError provider(std::string code) { return {Kind::Provider, std::move(code)}; }
  static GoogleSignInError missing_code() { return {Kind::MissingCode, {}}; }
  static GoogleSignInError exchange(std::string text) { return {Kind::Exchange, std::move(text)}; }
  static GoogleSignInError no_user() { return {Kind::NoUser, {}}; }
  static GoogleSignInError store(std::string text) { return {Kind::Store, std::move(text)}; }
  static GoogleSignInError local() { return {Kind::Local, {}}; }
  static GoogleSignInError cancelled() { return {Kind::Cancelled, {}}; }

  // The user's message (google_sign_in_error_message).
  std::string display() const;
  // The variant and its detail, for log lines: "Exchange(status_400)".
  std::string debug() const;
  bool operator==(const GoogleSignInError&) const = default;
};

// "Google sign-in is not switched on for this build yet. Sign in with your
// email address and password instead."
extern const std::string_view kSignInNotSwitchedOn;

// What the user is shown for `e`; empty for Cancelled, which is never shown.
std::string google_sign_in_error_message(const GoogleSignInError& e);

// An error code as it may be shown or logged: only the lower-case ASCII
// letters and '_' are kept, at most 40 of them.
std::string filter_error_code(std::string_view code);

}  // namespace mo::session
