/*
 * Checks how the smoke run's evidence is stored and judged. Report texts are parsed into records,
 * while notes about pages, downloads, navigations and named checks go straight into a SmokeState.
 * The verdict functions then read that state, so each test fills a fresh one first and asks for
 * the verdict afterwards. The tables mostly start from evidence that passes and spoil one thing at
 * a time, showing that each piece is needed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app/environment.h"
#include "core/base/form.h"
#include "core/base/url.h"
#include "core/mock/mock_config.h"
#include "core/mock/mock_pages.h"
#include "core/mock/smoke_state.h"
#include "mock/smoke_fixture.h"

using namespace mo;
using namespace mo::mock;

namespace {

TEST(SmokeState, ReportTextsParseAsFormPairs) {
  struct Case {
    const char* text;
    // Values stand in the order kind, phase, v, ok, which differs from the order in the report
    // text.
    SmokeReport expected;
  };
  // Missing keys leave empty text or false, unknown keys are ignored and the last of repeated keys
  // wins. Only the exact value "1" makes ok true, so "true" and "11" do not.
  const Case cases[] = {
      {"kind=cookies&phase=before&ok=1&v=a%3Db", {"cookies", "before", "a=b", true}},
      {"kind=cookies&ok=true", {"cookies", "", "", false}},
      {"kind=done&phase=after", {"done", "after", "", false}},
      {"ok=1&ok=0", {"", "", "", false}},
      {"ok=0&ok=1", {"", "", "", true}},
      {"ok=11", {"", "", "", false}},
      {"kind=first&kind=second", {"second", "", "", false}},
      {"kind=invoke%3Aoffline_list&phase=after&v=not+allowed%21&x=1", {"invoke:offline_list", "after", "not allowed!", false}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_smoke_report(c.text), c.expected) << c.text;
}

TEST(SmokeState, UntouchedStateSummary) {
  SmokeState state;
  EXPECT_EQ(smoke_summary(state),
            "page_loaded=false external_navigation_routed_to_system_browser=false "
            "user_agent_suffix=false downloads_saved=[] core_cookies_visible_to_page=false "
            "remote_acl_enforced=false shell_checks=[]");
  EXPECT_FALSE(smoke_all_checks_recorded(state));
  EXPECT_FALSE(smoke_shell_checks_passed(state));
}

TEST(SmokeState, ChecksAreKeptOnceAndListedInTheSummary) {
  SmokeState state;
  smoke_note_check(state, smoke_check::offline_reader_shows_the_saved_text);
  smoke_note_check(state, smoke_check::core_read_the_cookie_the_page_set);
  // Noting a check a second time neither adds an entry nor moves the first one, as the order in
  // the summary below shows.
  smoke_note_check(state, smoke_check::offline_reader_shows_the_saved_text);
  // The name holds a quote, a backslash and a newline, the characters that could break the
  // one-line quoted list if written as they are.
  smoke_note_download(state, "a \"quoted\"\\name\n.txt");
  EXPECT_TRUE(smoke_has_check(state, smoke_check::core_read_the_cookie_the_page_set));
  EXPECT_FALSE(smoke_has_check(state, smoke_check::saved_paper_is_a_ready_bundle_on_disk));
  std::string summary = smoke_summary(state);
  EXPECT_NE(summary.find(R"(shell_checks=["offline_reader_shows_the_saved_text", "core_read_the_cookie_the_page_set"])"),
            std::string::npos) << summary;
  EXPECT_NE(summary.find(R"(downloads_saved=["a \"quoted\"\\name\n.txt"])"), std::string::npos)
      << summary;
  // The optional texts of failure messages are quoted the same way.
  EXPECT_EQ(debug_option_text(std::nullopt), "None");
  EXPECT_EQ(debug_option_text("a \"quoted\"\\name\n.txt"), R"(Some("a \"quoted\"\\name\n.txt"))");

  for (auto id : smoke_check_ids) smoke_note_check(state, id);
  EXPECT_TRUE(smoke_all_checks_recorded(state));
  std::lock_guard lock(state.mu);
  // The two checks noted earlier are not counted twice when the whole table is noted, so the total
  // stays at 8.
  EXPECT_EQ(state.checks.size(), 8u);
}

TEST(SmokeState, ShellChecksNeedEveryFlagAndBothDownloadsByTheirOwnNames) {
  SmokeState state;
  smoke_note_page_loaded(state);
  smoke_note_user_agent_suffix(state);
  smoke_note_navigation(state, app::UrlKind::app_page());
  // An external address other than the smoke one does not count as routed, nor does a page of the
  // app.
  smoke_note_navigation(state, app::UrlKind::external(*url::parse("https://example.org/smoke")));
  smoke_note_download(state, std::string(smoke_download_name));
  smoke_note_download(state, "smoke-blob (1).txt");
  EXPECT_FALSE(smoke_shell_checks_passed(state));  // not routed yet, and the blob renamed

  // With the exact address the routing flag is satisfied; the renamed blob download alone still
  // holds the verdict back.
  smoke_note_navigation(state, app::UrlKind::external(*url::parse(std::string(smoke_external_url))));
  EXPECT_FALSE(smoke_shell_checks_passed(state));
  smoke_note_download(state, std::string(smoke_blob_name));
  EXPECT_TRUE(smoke_shell_checks_passed(state));
}

TEST(SmokeState, CookiesVisibleOnlyAfterTheCoreWroteTheSession) {
  // The %3D is decoded when parsed, so the stored value reads "...LastAuthUser=smoke-user".
  const std::string signed_in = "kind=cookies&phase=after&ok=1&v=CognitoIdentityServiceProvider.c.LastAuthUser%3Dsmoke-user";
  struct Case {
    std::vector<std::string> reports;
    bool visible;
  };
  // Both phases are needed: the earlier report must lack a LastAuthUser cookie and the later one
  // must show it. If the cookie was there beforehand, seeing it later does not show that the core
  // wrote it, and without an earlier report that cannot be told.
  const Case cases[] = {
      {{"kind=cookies&phase=before&ok=1&v=", signed_in}, true},
      {{"kind=cookies&phase=before&ok=1&v=x.LastAuthUser%3Dold", signed_in}, false},
      {{"kind=cookies&phase=before&ok=1&v="}, false},
      {{signed_in}, false},
      {{"kind=cookies&phase=before&v=", "kind=cookies&phase=after&v=mo_page_cookie%3Dx"}, false},
  };
  for (const auto& c : cases) {
    SmokeState state;
    smoke_refresh_reports(state, c.reports);
    EXPECT_EQ(smoke_cookies_visible(state), c.visible) << ::testing::PrintToString(c.reports);
  }
}

TEST(SmokeState, RemotePageMayUseExactlyItsPermittedCommands) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&, SmokeState&)> change;
    bool enforced;
  };
  // Swaps the whole report of one command for the given text. The "&" after the kind keeps a
  // command from matching a longer one that starts with the same name. The command has to be one
  // that acl_reports() covers, otherwise nothing is swapped and the case runs on unspoiled
  // reports.
  auto replace = [](std::vector<std::string>& reports, std::string_view command, std::string text) {
    std::string kind = "kind=" + text::form_encode("invoke:" + std::string(command));
    for (auto& r : reports)
      if (r.starts_with(kind + "&")) r = std::move(text);
  };
  const Case cases[] = {
      {"every report right", [](auto&, auto&) {}, true},
      {"no done report", [](auto& r, auto&) { std::erase(r, "kind=done&phase=after&ok=1&v="); }, false},
      {"open_offline_library not recorded",
       [](auto&, SmokeState& s) {
         // Takes back the check noted before this change runs. The field is edited directly, so
         // the state's mutex is held.
         std::lock_guard lock(s.mu);
         s.checks.clear();
       },
       false},
      {"refused command says not allowed but ok=1",
       [&](auto& r, auto&) {
         // The wording is not enough: a refused command must also have reported failure.
         replace(r, "offline_list", "kind=invoke%3Aoffline_list&phase=after&ok=1&v=not+allowed");
       },
       false},
      {"refused plugin command ran",
       [&](auto& r, auto&) {
         replace(r, plugin_fs_read_file, "kind=invoke%3Aplugin%3Afs%7Cread_file&phase=after&ok=1&v=root");
       },
       false},
      {"refused command without a report",
       [&](auto& r, auto&) { replace(r, "open_site", "kind=other"); }, false},
      {"permitted command refused by the permission check",
       [&](auto& r, auto&) {
         // A permitted command fails the verdict when its error is the permission refusal itself.
         replace(r, "offline_status",
                 "kind=invoke%3Aoffline_status&phase=after&ok=0&v=offline_status+not+allowed");
       },
       false},
      {"permitted command failing on its arguments",
       [&](auto& r, auto&) {
         // Here ok=0 is accepted, because an error about the argument means the call got past the
         // permission check and reached the command.
         replace(r, "open_sync_settings",
                 "kind=invoke%3Aopen_sync_settings&phase=after&ok=0&v=That+is+not+a+valid+id.");
       },
       true},
  };
  for (const auto& c : cases) {
    SmokeState state;
    std::vector<std::string> reports = acl_reports();
    // acl_reports() leaves out open_offline_library, so this note stands in for its report. It
    // must come before the change, since one case clears it again.
    smoke_note_check(state, smoke_check::remote_page_opened_the_offline_library);
    c.change(reports, state);
    smoke_refresh_reports(state, reports);
    EXPECT_EQ(smoke_remote_acl_enforced(state), c.enforced) << c.what;
  }
}

TEST(SmokeState, CookiePageCallsEveryCommandOfBothTables) {
  // The search includes the closing quote after the name, so a call to a longer command with the
  // same beginning does not count. A command added to either table therefore needs its own call in
  // the page.
  const std::string& page = mock_cookie_page();
  for (auto name : remote_permitted_commands)
    EXPECT_NE(page.find("call('" + std::string(name) + "'"), std::string::npos) << name;
  for (auto name : remote_refused_commands)
    EXPECT_NE(page.find("call('" + std::string(name) + "'"), std::string::npos) << name;
}

}  // namespace
