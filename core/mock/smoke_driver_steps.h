// The window-free steps of the smoke driver: its polled waits, the test
// pages' reports, the cookie and figure verdicts, the page scripts it runs
// in the offline library page, and the member's test folder that the sync
// check runs over.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/core.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace mo::mock {

inline constexpr Millis kSmokePollPause{100};

// Tests `condition` first, then every 100 ms; "timed out waiting for {what}"
// once a test fails strictly after `limit`.
Result<Unit, std::string> wait_until(Clock& clock, std::string_view what, Millis limit,
                                     const std::function<bool()>& condition,
                                     std::stop_token stop = {});

// Some report text holds both "kind={kind, form-encoded}" and
// "phase={phase}" (plain substrings of the raw query text, in any order).
bool reports_have(const std::vector<std::string>& report_texts, std::string_view kind,
                  std::string_view phase);

// The cookie the page set is among the names the core read through the
// main web view; otherwise "the core could not read the cookie the page set
// (it saw: [\"a\", \"b\"])".
Result<Unit, std::string> check_page_cookie_seen(const std::vector<std::string>& names);

// The reader's figure loaded through mo-offline with a size above zero.
bool figure_answer_passes(std::string_view answer);

// The offline library page's scripts. B, C and F take their text as a
// JavaScript string literal.
namespace library_script {
inline constexpr std::string_view kListTitles =
    R"js(String(Array.from(document.querySelectorAll('a[href^="#/paper/"]')).map(function (a) { return a.textContent; }).join("|")))js";
inline constexpr std::string_view kShowsSearch =
    R"js(String(!!document.querySelector('input[aria-label="Search saved papers"]')))js";
inline constexpr std::string_view kSearchHit =
    R"js((function () { var marks = Array.from(document.querySelectorAll("main mark")); var hit = marks.some(function (m) { return m.textContent.toLowerCase().indexOf("photon") >= 0; }); var link = document.querySelector('a[href^="#/paper/"]'); return String(hit && !!link); })())js";
inline constexpr std::string_view kFigure =
    R"js((function () { var i = document.querySelector(".paper-body img"); if (!i) { return "no image in the reader; the body is: " + document.querySelector(".paper-body").innerHTML.slice(0, 300); } return "src=" + i.currentSrc + " complete=" + i.complete + " natural=" + i.naturalWidth + "x" + i.naturalHeight; })())js";
inline constexpr std::string_view kBackToLibrary = R"js(String(location.hash = "#/library"))js";
std::string click_paper(std::string_view title);
std::string reader_text(std::string_view title);
std::string type_search(std::string_view phrase);
}  // namespace library_script

// "{TMPDIR or /tmp}/mo-desktop-smoke-sync-{pid}".
std::filesystem::path smoke_sync_folder(pid_t pid);

// Writes "my own file" / "not really a pdf" into a new file at `path`;
// the name must be free (never through a link, never over another file).
Result<Unit, std::string> write_smoke_own_file(const std::filesystem::path& path);
Result<Unit, std::string> write_smoke_fake_pdf(const std::filesystem::path& path);

// The member's test folder, made afresh: an earlier one of the same name is
// removed (only when it is a real folder), then the folder and "notes" are
// made with an exclusive mkdir (0700) and the two files written. Anything
// planted under the name fails it; a failure part way leaves the folder.
Result<Unit, std::string> prepare_smoke_sync_folder(const std::filesystem::path& folder);

// Steps 12 and 13 of the driver: the folder prepared, the sync check run
// over it, then the folder removed whatever the check said.
Result<Unit, std::string> check_sync_over_test_folder(app::Core& core,
                                                      const std::filesystem::path& folder,
                                                      std::stop_token stop = {});

}  // namespace mo::mock
