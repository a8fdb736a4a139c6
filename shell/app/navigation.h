// Where an address the main window is asked to open ends up. Every
// navigation of the web view, every request for a new window and every deep
// link is classified by the core and decided by its navigation rules; this
// file carries the decision out: the page loads, the system browser opens,
// the desktop sign-in starts, or nothing happens. No second window is ever
// made.
//
// Window-free: the window, the opener and the core come through the
// application handle, so the rules are tested without a display.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/environment.h"
#include "core/session/sign_in_context.h"
#include "shell/app/app_handle.h"
#include "shell/app/site_loading.h"

namespace mo::app {
class Core;
}

namespace mo::shell {

struct State;
class SmokeHooks;

// What the web view is told about a navigation it asked about.
enum class PolicyAnswer {
  Default,  // not ours to decide: the engine's default applies
  Use,      // the web view loads it
  Ignore,   // the web view drops it
};

// The "decide-policy" hook for navigation actions. `uri` is the request's
// address (none: left to the engine); `user_started`: a user gesture or a
// clicked link.
PolicyAnswer on_decide_policy(AppHandle& app, std::optional<std::string_view> uri,
                              bool user_started);
// The page asked for a new window: its site pages and downloads go to the
// main window instead; anything else is decided as if the user clicked it.
void on_new_window(AppHandle& app, std::string_view uri);

// Carries out one decision (any thread; waits for nothing).
void handle_navigation(AppHandle& app, const app::NavigationDecision& decision);

// Opens an http or https address in the system browser; in smoke-test mode
// only logs that it would. Any other scheme is refused and logged.
void open_externally(AppHandle& app, const std::shared_ptr<SmokeHooks>& smoke,
                     const url::Url& url);

// Enables or disables "Cancel Google sign-in" while the menus exist.
void set_cancel_google_enabled(AppHandle& app, bool enabled);

// The deep-link event: a JSON array of address texts. One element that is
// not an address drops the whole event; deep links are opened in order.
void on_deep_link_event(AppHandle& app, std::string_view payload);
// The links of the program's own scheme among a launch's arguments, as the
// deep-link event's payload (a JSON array).
std::string deep_link_payload(const std::vector<std::string>& args);
// A second launch handed its arguments over: its deep links are opened, then
// the window is brought forward.
void on_second_instance(AppHandle& app, const std::vector<std::string>& args);
// The first argument that is a deep link to a paper or project.
std::optional<SiteItem> first_deep_link(const app::Environment& env,
                                        const std::vector<std::string>& args);

// A window gained focus: the checkout flag is taken (and cleared) in one
// step and the session refresh started with what it held.
void on_window_focused(AppHandle& app);

// The core's members the sign-in and the focus refresh work with, and the
// shell's hooks for them.
session::SignInContext sign_in_context(AppHandle& app, const std::shared_ptr<app::Core>& core);

// Shows an error message dialog without waiting for it (the program's own
// windows implement it; without one the message is logged).
struct ErrorDialog {
  std::function<void(std::string title, std::string text)> show;
};

}  // namespace mo::shell
