// What a smoke run observes, shared by the shell's hooks, the page command
// that opens the offline library, the smoke driver and the watchdog, and the
// rules that turn it into the run's verdict and its one-line summary.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mo::app {
struct UrlKind;
}

namespace mo::mock {

// One report a test page sent to the mock site ("/smoke/report?…").
struct SmokeReport {
  std::string kind;   // "cookies", "done", or "invoke:" and a command name
  std::string phase;  // "before", "after" or empty
  std::string v;      // the reported value: cookie text, reply or error text
  bool ok = false;    // the report's ok value was exactly "1"
  bool operator==(const SmokeReport&) const = default;
};

// Every field is read and written under `mu` ("smoke lock"), held only for
// one operation and never while waiting or taking another lock. Lists only
// grow (reports are replaced as a whole) and flags are only ever set.
struct SmokeState {
  std::mutex mu;
  std::vector<SmokeReport> reports;     // the latest parse of every report, in arrival order
  std::vector<std::string> checks;      // passed check ids, each once, first-recorded order
  std::vector<std::string> downloads;   // file names of finished downloads, repeats kept
  bool page_loaded = false;
  bool external_navigation_routed_to_system_browser = false;
  bool user_agent_suffix = false;
};

// Reads the report's query text as form pairs ('+' a space, "%XX" decoded);
// a later pair with the same key replaces the earlier one; other keys are
// ignored; missing keys leave the texts empty and ok false.
SmokeReport parse_smoke_report(std::string_view text);

void smoke_set_reports(SmokeState& state, std::vector<SmokeReport> reports);
void smoke_note_page_loaded(SmokeState& state);
// Sets the flag only for an external link to the mock site's external test
// host; every other navigation leaves the state alone without locking.
void smoke_note_navigation(SmokeState& state, const app::UrlKind& kind);
void smoke_note_user_agent_suffix(SmokeState& state);
void smoke_note_download(SmokeState& state, std::string file_name);
// Appends the id unless it is there already.
void smoke_note_check(SmokeState& state, std::string_view check_id);
bool smoke_has_check(SmokeState& state, std::string_view check_id);
// Every id of smoke_check_ids is recorded.
bool smoke_all_checks_recorded(SmokeState& state);

// The first report with this kind and phase; null when there is none.
const SmokeReport* find_smoke_report(const std::vector<SmokeReport>& reports, std::string_view kind,
                                     std::string_view phase);

// The page's sign-in cookies were not there before the core wrote the
// session and were there after.
bool smoke_cookies_visible(SmokeState& state);
// The site's page could use exactly its permitted commands: the run finished
// ("done" after), every permitted command but open_offline_library answered
// without a permission refusal, open_offline_library was recorded as a check,
// and every refused command failed with "not allowed".
bool smoke_remote_acl_enforced(SmokeState& state);
// The page loaded, the external link went to the system browser, the mock
// site saw the shell's user agent, and both test downloads were saved under
// their own names.
bool smoke_shell_checks_passed(SmokeState& state);

// "page_loaded=… external_navigation_routed_to_system_browser=…
//  user_agent_suffix=… downloads_saved=[…] core_cookies_visible_to_page=…
//  remote_acl_enforced=… shell_checks=[…]"
std::string smoke_summary(SmokeState& state);

// The one quoting of the smoke run's texts: in double quotes, with '"', '\'
// and control characters escaped.
std::string debug_quote(std::string_view text);
// ["a", "b"]: each item through debug_quote.
std::string smoke_list_text(const std::vector<std::string>& items);
// None, or Some("…") with the text through debug_quote.
std::string debug_option_text(const std::optional<std::string>& text);

}  // namespace mo::mock
