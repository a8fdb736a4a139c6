// The smoke driver: the active half of a smoke run. It waits for the root
// page's own checks, drives the main window through the cookie page, writes
// the mock sign-in, checks the saved paper's bundle and a sync over a test
// folder, then walks the offline library page, recording each check it
// proves. It stops at the first failure with its text; the shell's task
// around it stores that text for the watchdog, which alone ends the run.
// Only the test-mock program has it (shell/smoke/smoke_driver_mock.cpp).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/app/core.h"
#include "core/base/result.h"

namespace mo::mock {
struct SmokeState;
class MockSite;
}  // namespace mo::mock

namespace mo::shell {

class AppHandle;
namespace platform {
class WebViewWindow;
}

Result<Unit, std::string> run_smoke_driver(AppHandle& app, app::Core& core,
                                           mock::SmokeState& state, const mock::MockSite& site,
                                           std::stop_token stop = {});

// The report texts of the mock site hold one of `kind` in `phase`.
bool mock_site_has_report(const mock::MockSite& site, std::string_view kind,
                          std::string_view phase);

// The last step: the offline library lists the saved paper, its reader shows
// the title, the text and the figure through mo-offline, and the search
// finds a phrase of it.
Result<Unit, std::string> check_offline_library_pages(Clock& clock, platform::WebViewWindow& window,
                                                      mock::SmokeState& state,
                                                      std::stop_token stop = {});

}  // namespace mo::shell
