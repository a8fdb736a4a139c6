// The verdict that ends every smoke run, and the ending itself. The shell's
// watchdog thread runs `run_smoke_watchdog`; the verdict is a plain function
// of the smoke state, the driver's failure text and the time since the
// watchdog started, so each rule can be tested on its own.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/mock/smoke_state.h"

namespace mo::mock {

// A run that has not passed after this long has failed.
inline constexpr Millis kSmokeTimeLimit{120'000};
inline constexpr Millis kSmokeWatchdogInterval{100};

enum SmokeExitCode : int { kSmokePassed = 0, kSmokeTimedOut = 3, kSmokeDriverFailed = 4 };

struct SmokeVerdict {
  int exit_code = kSmokePassed;
  std::vector<std::string> lines;  // without line feeds, in writing order
  bool operator==(const SmokeVerdict&) const = default;
};

// The run's temporary folders: "mo-desktop-smoke-{pid}" (downloads) and
// "mo-desktop-smoke-data-{pid}" (the core's data) under TMPDIR, else /tmp.
struct SmokeRunFolders {
  std::filesystem::path downloads;
  std::filesystem::path data;
};
std::filesystem::path smoke_temp_root();
// Removes `folder` with everything in it only when it is a real directory:
// a link or file planted under a predictable name is left alone.
void remove_smoke_folder(const std::filesystem::path& folder);
SmokeRunFolders smoke_run_folders(pid_t pid);

// Sets the user-agent flag when one of the user agents the mock site saw
// ends with the shell's suffix, and replaces the reports with a fresh parse
// of every report text.
void smoke_refresh(SmokeState& state, const std::vector<std::string>& user_agents,
                   std::string_view user_agent_suffix, const std::vector<std::string>& report_texts);

// In this order: a driver failure ends the run with 4; every check passed
// ends it with 0, after one "page" line per "invoke:" report; more than the
// time limit ends it with 3. Otherwise none: the run goes on.
std::optional<SmokeVerdict> smoke_verdict(SmokeState& state, const std::optional<std::string>& failure,
                                          Millis elapsed);

// How the process ends; `_exit` in the program, a recorder in tests.
using SmokeExit = std::function<void(int code)>;
void exit_now(int code);

// Writes the lines to `out`, removes both folders (each only when it is a
// real directory, never through a link), flushes `out` and hands the code to
// `exit`. `_exit` skips exit-time destructors, which could otherwise race the
// toolkit and worker threads still running and turn a verdict into a crash.
void end_smoke_run(const SmokeVerdict& verdict, const SmokeRunFolders& folders,
                   const SmokeExit& exit = exit_now, std::FILE* out = stderr);

// What the watchdog reads each round. Each source takes its own lock
// ("user agent lock", "reports lock", "failed lock") for the copy only.
struct SmokeWatchdogSources {
  std::function<std::vector<std::string>()> user_agents;
  std::function<std::vector<std::string>()> reports;
  std::function<std::optional<std::string>()> failure;
  std::string user_agent_suffix;  // the shell's, e.g. "MorsellaDesktop/0.1.1"
  // Called once a verdict is reached, before the folders are removed: stops
  // the helper processes that would otherwise write into them on their way
  // out (the web engine's). May be empty.
  std::function<void()> before_removal;
};

// Every interval: refresh, judge, and on a verdict end the run. Returns only
// when `exit` returns (tests) or `stop` is requested.
void run_smoke_watchdog(SmokeState& state, const SmokeWatchdogSources& sources,
                        const SmokeRunFolders& folders, Clock& clock, std::stop_token stop = {},
                        const SmokeExit& exit = exit_now, std::FILE* out = stderr);

}  // namespace mo::mock
