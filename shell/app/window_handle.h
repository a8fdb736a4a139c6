// A window with a web view as the rest of the shell sees it: what tasks and
// commands may ask of it from any thread. The GTK implementation posts each
// request to the main loop; tests record them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/url.h"

namespace mo::shell {

// "the window is not open": the window was closed (or never built).
inline constexpr std::string_view kWindowNotOpenText = "the window is not open";

class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual const std::string& label() const = 0;
  // False once the window is destroyed.
  virtual bool is_open() const = 0;
  // navigate and reload are the one way the program asks the window for a
  // page: whatever asks (a menu or key, a deep link, a command, a reload),
  // it comes through them or through navigate_unless_requested_since, and
  // the window carries the requests out in the order they were asked.
  //
  // Sends the web view to `url`: a page asked, counted as such. Returns once
  // the request is queued; an error only when the window is gone.
  virtual Result<Unit, std::string> navigate(const url::Url& url) = 0;
  // Loads the web view's current page again: the page it shows, or, while
  // a page is on its way to it (or the web process that showed it is gone),
  // that page, loaded anew at current_address() (the window's first page
  // when it has none). No other page is asked, so it is no page asked: what
  // the program was about to show still comes.
  virtual Result<Unit, std::string> reload() = 0;
  // Where the window's counts stood: pages asked of it so far, and loads it
  // carried out so far (pages asked, reloads and the program's own).
  struct Mark {
    uint64_t asked = 0;
    uint64_t loads = 0;
  };
  virtual Mark mark() const = 0;
  // Navigations decided a moment after their reason began, against the
  // counts noted then (`since`). The first three are the program's own,
  // none of which counts as a page asked.
  enum class Deferred {
    // The site check's answer: yields to any page asked since the mark.
    Jump,
    // The offline library in place of a site that does not answer: yields
    // to a page of the program's own asked since the mark; a page of the
    // site asked since, which has not come, it replaces.
    Fallback,
    // The page a lost web process showed, brought back: yields to any load
    // since the mark, asked or not.
    Return,
    // A page the user asked that waited for the site's check ("Back to
    // Morsella"): yields to any page asked since the mark (the user's later
    // word), and counts as a page asked once carried out.
    Asked,
  };
  // The navigation to `url`, carried out unless it yields. Decided where
  // requests are carried out, so a page asked is never replaced by it,
  // however close the two come. `carried_out`, when given, runs there once
  // the navigation is carried out (not when it yields).
  virtual Result<Unit, std::string> navigate_unless_requested_since(
      const url::Url& url, Mark since, Deferred kind, std::function<void()> carried_out = {}) = 0;
  // Sets the page's zoom factor (errors are dropped).
  virtual void set_zoom(double factor) { (void)factor; }
  // Un-minimizes, shows and focuses the window, in that order.
  virtual void focus() = 0;
  // The address the web view shows now, with whatever the page changed in
  // it since it loaded (its route), or, while a load is under way, the page
  // on its way ("" before the first page). Once its web process is gone,
  // the page asked that it had not shown yet (cut off by the loss, or asked
  // since), when there is one.
  virtual std::string current_address() const = 0;
  // Puts a page of the program's own in place of the web view's, saying the
  // page stopped and offering to load it again; it goes as soon as the web
  // view starts loading anything.
  virtual void show_page_stopped() {}
  // Hands `json` to the page's listeners of `event`, when the page shown is
  // one of the program's own and some listener asked for it.
  virtual void emit(std::string_view event, std::string json) = 0;
};

// Whether a deferred navigation of `kind`, noted at `since`, yields to what
// the window did since: `now` its counts, `last_asked` the address of the
// last page asked of it. The one rule every window carries out.
bool deferred_navigation_yields(WindowHandle::Deferred kind, WindowHandle::Mark since,
                                WindowHandle::Mark now, std::string_view last_asked);

}  // namespace mo::shell
