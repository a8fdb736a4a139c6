/*
 * Takes the main window through a fixed series of steps and records a named check in the smoke
 * state once the proof for it is in. Proof comes from three sides: checks already in the smoke
 * state, reports the mock site received, and answers of scripts run in the window's web view.
 * MO_TRY ends the run at the first step that fails, so later steps may count on earlier ones: the
 * page reload needs the sign-in written, and the library walk needs the paper saved. Each wait
 * takes the stop token, so a stop request can reach the driver wherever it is waiting.
 */
#include "shell/smoke/smoke_driver.h"

#include <unistd.h>

#include <cstdio>

#include "core/mock/core_checks.h"
#include "core/mock/mock_config.h"
#include "core/mock/mock_session.h"
#include "core/mock/mock_site.h"
#include "core/mock/smoke_driver_steps.h"
#include "core/mock/smoke_state.h"
#include "shell/app/app_handle.h"
#include "shell/app/app_route.h"
#include "shell/platform/web_view_window.h"
#include "shell/smoke/script_eval.h"

namespace mo::shell {

namespace {

// Relative to the site's address, against which run_smoke_driver resolves it. The query puts the
// page in phase "before"; kCookieReloadScript later swaps that for "after".
constexpr std::string_view kCookiePageReference = "smoke-cookies?phase=before";
constexpr std::string_view kSavedPaperTitle = "Mock paper on Rayleigh scattering";
constexpr std::string_view kSavedText = "We count photons";
// A word of kSavedText, so the search looks for text that the reader step has already seen on the
// page.
constexpr std::string_view kSearchPhrase = "photons";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

bool mock_site_has_report(const mock::MockSite& site, std::string_view kind,
                          std::string_view phase) {
  // The reports are fetched again on each call, which lets a wait that repeats this call notice
  // those that came in meanwhile.
  return mock::reports_have(mock::mock_site_reports(site), kind, phase);
}

Result<Unit, std::string> check_offline_library_pages(Clock& clock, platform::WebViewWindow& window,
                                                      mock::SmokeState& state,
                                                      std::stop_token stop) {
  namespace script = mock::library_script;
  MO_TRY(window.navigate(app_page_url(AppRoute::library())));
  auto wait = [&](std::string_view what, std::string_view s, const mock::AnswerTest& test) {
    return wait_for_script(clock, window, what, s, test, stop);
  };
  MO_TRY(wait("the library to list the saved paper", script::kListTitles,
              [](std::string_view a) { return contains(a, kSavedPaperTitle); }));
  // The script both looks for the link and clicks it, so the wait ends only when it answers
  // exactly "clicked".
  MO_TRY(wait("the saved paper's link to click", script::click_paper(kSavedPaperTitle),
              [](std::string_view a) { return a == "clicked"; }));
  MO_TRY(wait("the reader to show the title and the saved text",
              script::reader_text(kSavedPaperTitle), [](std::string_view a) {
                return contains(a, kSavedPaperTitle) && contains(a, kSavedText);
              }));
  MO_TRY_ASSIGN(std::string figure,
                wait("the figure in the reader to load (natural size above zero)", script::kFigure,
                     mock::figure_answer_passes));
  std::fprintf(stderr, "[mo-desktop] smoke: figure in the reader: %s\n", figure.c_str());
  // Only an evaluation error stops the walk here, as the script's value is dropped. The wait that
  // follows is what proves the library came back; the typed search below is proved the same way.
  MO_TRY(eval_js(window, script::kBackToLibrary, stop));
  MO_TRY(wait("the library to show again", script::kShowsSearch,
              [](std::string_view a) { return a == "true"; }));
  MO_TRY(eval_js(window, script::type_search(kSearchPhrase), stop));
  MO_TRY(wait("the search to find a phrase of the saved text", script::kSearchHit,
              [](std::string_view a) { return a == "true"; }));
  // All four checks are noted together at the end, so a failure in the search step leaves even the
  // listing and the reader unrecorded.
  mock::smoke_note_check(state, mock::smoke_check::offline_library_lists_the_saved_paper);
  mock::smoke_note_check(state, mock::smoke_check::offline_reader_shows_the_saved_text);
  mock::smoke_note_check(state, mock::smoke_check::offline_reader_figure_loaded_through_mo_offline);
  mock::smoke_note_check(state, mock::smoke_check::offline_search_finds_a_phrase_from_the_saved_text);
  return Unit{};
}

Result<Unit, std::string> run_smoke_driver(AppHandle& app, app::Core& core,
                                           mock::SmokeState& state, const mock::MockSite& site,
                                           std::stop_token stop) {
  Clock& clock = *core.clock;
  // 1–2: the main window and the site.
  auto handle = std::dynamic_pointer_cast<platform::WebViewWindow>(app.window("main"));
  if (!handle) return fail(std::string("no window to drive"));
  platform::WebViewWindow& window = *handle;
  const url::Url site_url = core.environment.site_url;

  // 3: the root page's own checks.
  MO_TRY(mock::wait_until(clock, "the home page's checks", Millis(40'000),
                          [&] { return mock::smoke_shell_checks_passed(state); }, stop));

  // 4–8: the cookie page before and after the core writes the sign-in.
  auto cookie_page = url::resolve(site_url, kCookiePageReference);
  if (!cookie_page) return fail(std::string("the cookie page's address could not be made"));
  MO_TRY(window.navigate(*cookie_page));
  // The sign-in must not be written until the page has reported its "before" state, or that report
  // could already show the new cookies.
  MO_TRY(mock::wait_until(clock, "the cookie page (before)", Millis(30'000),
                          [&] { return mock_site_has_report(site, "cookies", "before"); }, stop));
  MO_TRY(mock::write_mock_session_blocking(core));
  // This returns before the page has reloaded. The wait below asks for phase "after", so no report
  // of the first load can satisfy it.
  MO_TRY(reload_cookie_page_after(window));
  MO_TRY(mock::wait_until(clock, "the cookie page (after) to finish", Millis(60'000),
                          [&] { return mock_site_has_report(site, "done", "after"); }, stop));

  // 9: the core reads the cookie the page set.
  MO_TRY(mock::check_page_cookie_seen(mock::read_cookie_names_blocking(core)));
  mock::smoke_note_check(state, mock::smoke_check::core_read_the_cookie_the_page_set);

  // 10: the site's page opened the offline library.
  MO_TRY(mock::wait_until(clock, "the page's open_offline_library call", Millis(30'000), [&] {
    // The driver does not note this check itself; it waits for the code that handles the page's
    // call to record it.
    return mock::smoke_has_check(state, mock::smoke_check::remote_page_opened_the_offline_library);
  }, stop));

  // 11: the saved paper.
  MO_TRY(mock::check_saved_paper_bundle(core, Millis(60'000), stop));
  mock::smoke_note_check(state, mock::smoke_check::saved_paper_is_a_ready_bundle_on_disk);

  // 12–13: a sync over the member's test folder.
  MO_TRY(mock::check_sync_over_test_folder(core, mock::smoke_sync_folder(::getpid()), stop));
  mock::smoke_note_check(state, mock::smoke_check::sync_link_ran_and_left_the_folders_files_alone);

  // 14: the offline library page.
  return check_offline_library_pages(clock, window, state, stop);
}

}  // namespace mo::shell
