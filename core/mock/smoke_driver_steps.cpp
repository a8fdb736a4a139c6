/*
 * Holds the parts of the smoke run that need no window: a polling wait, verdicts over texts the
 * page or the core produced, builders for the scripts run in the library page, and the folder the
 * sync check works on. Verdicts and script builders only turn text into a result. The folder steps
 * touch the disk and depend on order: clear the old folder, build the new one, run the check,
 * remove it.
 */
#include "core/mock/smoke_driver_steps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/fd.h"
#include "core/base/form.h"
#include "core/mock/core_checks.h"
#include "core/mock/smoke_state.h"
#include "core/mock/smoke_watchdog.h"

namespace mo::mock {

namespace {

namespace fs = std::filesystem;

// The cookie the cookie page sets before the core writes the session.
constexpr std::string_view kPageCookieName = "mo_page_cookie";
constexpr std::string_view kSmokeOwnFileText = "my own file";
constexpr std::string_view kSmokeFakePdfText = "not really a pdf";

// `path` must not exist yet: O_EXCL with O_NOFOLLOW, so a planted link or
// file makes this fail instead of writing through it.
Result<Unit, std::string> write_new_file(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  int err = 0;
  if (!write_all(fd.get(), text, err)) return fail(errno_text(err));
  return Unit{};
}

Result<Unit, std::string> make_private_folder(const fs::path& path) {
  // Fails when the name is already taken, even by a link, so a folder made by someone else is
  // never adopted.
  if (::mkdir(path.c_str(), 0700) != 0) return fail(errno_text(errno));
  return Unit{};
}

// The text arrives with its own quotes from debug_quote, so `before` and `after` must not put
// quotes around it.
std::string fill_script(std::string_view before, std::string_view text, std::string_view after) {
  return std::string(before) + debug_quote(text) + std::string(after);
}

}  // namespace

Result<Unit, std::string> wait_until(Clock& clock, std::string_view what, Millis limit,
                                     const std::function<bool()>& condition,
                                     std::stop_token stop) {
  const uint64_t deadline = clock.deadline_after(limit);
  for (;;) {
    if (condition()) return Unit{};
    // Time is looked at only after a failed test, so the condition runs at least once even with a
    // zero limit. A sleep that returns false gives the same time-out text early.
    if (clock.now_ms() > deadline || !clock.sleep_for(kSmokePollPause, stop))
      return fail(fmt::format("timed out waiting for {}", what));
  }
}

bool reports_have(const std::vector<std::string>& report_texts, std::string_view kind,
                  std::string_view phase) {
  // The reports are raw query text, so the kind is encoded to match: "invoke:x" is sought as
  // "invoke%3Ax". The phase is used as it stands and must need no encoding.
  const std::string kind_needle = "kind=" + text::form_encode(kind);
  const std::string phase_needle = "phase=" + std::string(phase);
  for (const auto& t : report_texts)
    if (t.find(kind_needle) != std::string::npos && t.find(phase_needle) != std::string::npos)
      return true;
  return false;
}

Result<Unit, std::string> check_page_cookie_seen(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n == kPageCookieName) return Unit{};
  return fail(fmt::format("the core could not read the cookie the page set (it saw: {})",
                          smoke_list_text(names)));
}

bool figure_answer_passes(std::string_view answer) {
  auto has = [answer](std::string_view s) { return answer.find(s) != std::string_view::npos; };
  // Browsers also mark a broken image complete, so the size decides: "complete=true
  // natural=640x480" with an mo-offline source passes, "natural=0x0" does not.
  return has("complete=true") && !has("natural=0x") && !has("x0") && has("mo-offline");
}

namespace library_script {

// Clicks the first paper link whose text contains the title; the answer is "none" when there is no
// such link yet.
std::string click_paper(std::string_view title) {
  return fill_script(
      R"js((function () { var a = Array.from(document.querySelectorAll('a[href^="#/paper/"]')).find(function (a) { return a.textContent.indexOf()js",
      title, R"js() >= 0; }); if (!a) { return "none"; } a.click(); return "clicked"; })())js");
}

// Answers "heading||body||hash", with empty parts for what is not on the page. It also acts: with
// no reader body and the address still in the library, it clicks the title again, so polling it
// repeats a click that had no effect.
std::string reader_text(std::string_view title) {
  return fill_script(
      R"js((function () { var b = document.querySelector(".paper-body"); var h = document.querySelector("h1"); if (!b && location.hash.indexOf("#/library") === 0) { var a = Array.from(document.querySelectorAll('a[href^="#/paper/"]')).find(function (a) { return a.textContent.indexOf()js",
      title,
      R"js() >= 0; }); if (a) { a.click(); } } return String((h ? h.textContent : "") + "||" + (b ? b.textContent : "") + "||" + location.hash); })())js");
}

// Sets the value through the prototype's setter and then sends a bubbling input event, because a
// framework that wraps the element's own value property, as React does, can miss a plain
// assignment.
std::string type_search(std::string_view phrase) {
  return fill_script(
      R"js((function () { var i = document.querySelector('input[aria-label="Search saved papers"]'); if (!i) { return "none"; } var set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(i, )js",
      phrase, R"js(); i.dispatchEvent(new Event("input", { bubbles: true })); return "typed"; })())js");
}

}  // namespace library_script

fs::path smoke_sync_folder(pid_t pid) {
  return smoke_temp_root() / fmt::format("mo-desktop-smoke-sync-{}", pid);
}

Result<Unit, std::string> write_smoke_own_file(const fs::path& path) {
  return write_new_file(path, kSmokeOwnFileText);
}

Result<Unit, std::string> write_smoke_fake_pdf(const fs::path& path) {
  return write_new_file(path, kSmokeFakePdfText);
}

Result<Unit, std::string> prepare_smoke_sync_folder(const fs::path& folder) {
  remove_smoke_folder(folder);
  std::error_code ec;
  // mkdir makes only the last level, so the parents must exist first; ones already there are no
  // error here.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(ec.message());
  MO_TRY(make_private_folder(folder));
  MO_TRY(make_private_folder(folder / "notes"));
  MO_TRY(write_smoke_own_file(folder / "readme.txt"));
  MO_TRY(write_smoke_fake_pdf(folder / "notes" / "draft.pdf"));
  return Unit{};
}

Result<Unit, std::string> check_sync_over_test_folder(app::Core& core, const fs::path& folder,
                                                      std::stop_token stop) {
  MO_TRY(prepare_smoke_sync_folder(folder));
  // Kept in a variable, not passed through MO_TRY, so that a failed check still reaches the
  // removal below.
  auto checked = check_sync_link_leaves_files(core, folder, stop);
  remove_smoke_folder(folder);
  return checked;
}

}  // namespace mo::mock
