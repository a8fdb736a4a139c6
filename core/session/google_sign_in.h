// Desktop sign-in with Google: an OAuth authorization-code flow with PKCE in
// the system browser whose redirect comes back to the loopback server, the
// tokens then written into the page's cookies. A newer attempt, or "Cancel
// Google sign-in", ends a running one without a word.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/http.h"
#include "core/session/sign_in_context.h"

namespace mo::session {

// The title of the sign-in's error dialog.
inline constexpr std::string_view kProductName = "Morsella";
// The authorize check's limit for the whole exchange.
inline constexpr Millis kAuthorizeCheckTimeout{8'000};

inline constexpr std::string_view kBrowserNotOpened =
    "The app could not open your web browser. Open it yourself and try again, or sign in with "
    "your email address and password.";
inline constexpr std::string_view kFinishedNotSignedIn =
    "Google sign-in finished, but you are not signed in. Please try again.";

// 32 bytes from the kernel's CSPRNG as unpadded base64url: 43 characters.
// Used for the PKCE verifier and the state; new ones for every attempt.
std::string random_url_token();
// The S256 code challenge: unpadded base64url of the verifier's SHA-256.
std::string code_challenge_s256(std::string_view verifier);
// "http://localhost:{port}/callback"
std::string redirect_uri_for_port(uint16_t port);
// "oauth2/authorize" joined onto `sign_in_base` with the query pairs
// response_type, client_id, redirect_uri, scope, state, code_challenge,
// code_challenge_method and identity_provider, in this order. None when the
// base does not parse or the join fails.
std::optional<std::string> authorize_url(std::string_view sign_in_base, std::string_view client_id,
                                         std::string_view redirect_uri, std::string_view state,
                                         std::string_view code_challenge);

// Asks the authorize address once (no redirects followed) whether the build's
// Google sign-in is switched on. Only a positive sign stops the attempt: a
// 400, or a Location naming "redirect_mismatch" or "/error". Any failure of
// the check itself lets the sign-in go on.
bool google_sign_in_switched_off(api::HttpTransport& http, const std::string& authorize,
                                 std::stop_token stop = {});

struct SignInOutcome {
  enum class Kind { SignedIn, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // Failed: what the error dialog showed
};

// One sign-in attempt, run on a task thread. Raises the generation (ending
// any older attempt), opens the listener and the browser, waits for the
// redirect (the session's time limit on its clock) and tells the user: a
// success reloads the main window and wakes the sync gate; a failure shows
// an error dialog titled "Morsella"; a cancellation (a newer attempt, the
// Cancel item, or `stop` at exit) shows nothing. The Cancel item is enabled
// once the browser was opened and stays enabled while any attempt runs.
// The outcome is returned for tests; the shell ignores it.
SignInOutcome google_sign_in_task(const SignInContext& ctx, std::stop_token stop = {});

// "Cancel Google sign-in": raises the generation, which ends the running
// attempt. With the core at hand: advance_sign_in_generation(
// core.sign_in_generation_mu, core.sign_in_generation).
void cancel_google_sign_in(const SignInGeneration& generation);

}  // namespace mo::session
