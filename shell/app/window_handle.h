// A window with a web view as the rest of the shell sees it: what tasks and
// commands may ask of it from any thread. The GTK implementation posts each
// request to the main loop; tests record them.
#pragma once

#include <cstdint>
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
  // page: whatever asks (the site attempt, a menu or key, a deep link, a
  // command, a retry), it comes through them, and the window counts each
  // page asked as it carries the request out, in the order they were asked.
  //
  // Sends the web view to `url`. Returns once the request is queued; an
  // error only when the window is gone.
  virtual Result<Unit, std::string> navigate(const url::Url& url) = 0;
  // Loads the web view's current page again: no other page is asked. Once
  // the web process that showed it is gone, though, the page is loaded anew
  // at current_address(), and that counts as a page asked.
  virtual Result<Unit, std::string> reload() = 0;
  // How many pages were asked of the window so far.
  virtual uint64_t requests_carried_out() const = 0;
  // What an automatic navigation of the program is.
  enum class Automatic {
    // A page of the program's choosing (the site check's answer): once
    // carried out, it counts as a page asked, so a return pending from
    // before it yields to it.
    Jump,
    // The page a lost web process showed, brought back: not counted.
    Return,
  };
  // The program's own navigation to `url`: carried out only when no page
  // has been asked since requests_carried_out() gave `seen`. Decided where
  // requests are carried out, so a page asked is never replaced by it,
  // however close the two come.
  virtual Result<Unit, std::string> navigate_unless_requested_since(const url::Url& url,
                                                                    uint64_t seen,
                                                                    Automatic kind) = 0;
  // Sets the page's zoom factor (errors are dropped).
  virtual void set_zoom(double factor) { (void)factor; }
  // Un-minimizes, shows and focuses the window, in that order.
  virtual void focus() = 0;
  // The address the web view shows now, with whatever the page changed in
  // it since it loaded (its route) ("" before the first page). Once its web
  // process is gone, the page asked that it had not shown yet (cut off by
  // the loss, or asked since), when there is one.
  virtual std::string current_address() const = 0;
  // Puts a page of the program's own in place of the web view's, saying the
  // page stopped and offering to load it again; it goes as soon as the web
  // view starts loading anything.
  virtual void show_page_stopped() {}
  // Hands `json` to the page's listeners of `event`, when the page shown is
  // one of the program's own and some listener asked for it.
  virtual void emit(std::string_view event, std::string json) = 0;
};

}  // namespace mo::shell
