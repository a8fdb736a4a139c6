// Report texts as the cookie page sends them, for the smoke checks' tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/form.h"
#include "core/mock/mock_config.h"
#include "core/mock/smoke_state.h"

namespace mo::mock {

// "kind=…&phase=after&ok=…&v=…", encoded the way the page's fetch does.
inline std::string report_text(std::string_view kind, std::string_view phase, bool ok,
                               std::string_view v) {
  return text::form_encode_pairs({{"kind", std::string(kind)},
                                  {"phase", std::string(phase)},
                                  {"ok", ok ? "1" : "0"},
                                  {"v", std::string(v)}});
}

// What a remote page whose permissions hold reports: the permitted commands
// answered (open_sync_settings refusing the project id 0), every refused one
// "not allowed", then "done".
inline std::vector<std::string> acl_reports() {
  std::vector<std::string> out;
  for (auto command : remote_permitted_commands) {
    if (command == "open_offline_library") continue;
    std::string kind = "invoke:" + std::string(command);
    if (command == "open_sync_settings")
      out.push_back(report_text(kind, "after", false, R"({"code":"invalid_argument"})"));
    else
      out.push_back(report_text(kind, "after", true, "null"));
  }
  for (auto command : remote_refused_commands)
    out.push_back(report_text("invoke:" + std::string(command), "after", false,
                              std::string(command) + " not allowed. Permissions associated: []"));
  out.push_back("kind=done&phase=after&ok=1&v=");
  return out;
}

// The cookie reports of both phases around the core's sign-in.
inline std::vector<std::string> cookie_reports() {
  return {report_text("cookies", "before", true, "mo_page_cookie=from-the-page"),
          report_text("cookies", "after", true,
                      "CognitoIdentityServiceProvider.c.LastAuthUser=smoke-user")};
}

inline void smoke_refresh_reports(SmokeState& state, const std::vector<std::string>& texts) {
  std::vector<SmokeReport> reports;
  for (const auto& t : texts) reports.push_back(parse_smoke_report(t));
  smoke_set_reports(state, std::move(reports));
}

// Everything a passing run records outside the reports.
inline void note_every_shell_check(SmokeState& state) {
  smoke_note_page_loaded(state);
  smoke_note_user_agent_suffix(state);
  {
    std::lock_guard lock(state.mu);
    state.external_navigation_routed_to_system_browser = true;
  }
  smoke_note_download(state, std::string(smoke_download_name));
  smoke_note_download(state, std::string(smoke_blob_name));
  for (auto id : smoke_check_ids) smoke_note_check(state, id);
}

}  // namespace mo::mock
