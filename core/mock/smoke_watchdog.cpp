/*
 * Judges a smoke run and ends it. Each round of run_smoke_watchdog pulls fresh copies from its
 * sources, folds them into the shared SmokeState through smoke_refresh, and asks smoke_verdict
 * whether the run is over. The shell's hooks record into the same state, so a verdict may take
 * many rounds. Once there is one, the order is fixed: before_removal, the verdict's lines, folder
 * removal, flush, exit.
 */
#include "core/mock/smoke_watchdog.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/offline/writer.h"

namespace mo::mock {

std::filesystem::path smoke_temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the folders would be relative to the
  // working directory.
  return (tmp && *tmp) ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

SmokeRunFolders smoke_run_folders(pid_t pid) {
  auto root = smoke_temp_root();
  return {root / fmt::format("mo-desktop-smoke-{}", pid),
          root / fmt::format("mo-desktop-smoke-data-{}", pid)};
}

void smoke_refresh(SmokeState& state, const std::vector<std::string>& user_agents,
                   std::string_view user_agent_suffix, const std::vector<std::string>& report_texts) {
  // An empty suffix would match any agent and prove nothing.
  for (const auto& agent : user_agents) {
    if (!user_agent_suffix.empty() && std::string_view(agent).ends_with(user_agent_suffix)) {
      smoke_note_user_agent_suffix(state);
      break;
    }
  }
  // Parsed into a local list first, so the state's lock is not held during the parsing and readers
  // see the old reports or the new ones, not a mix.
  std::vector<SmokeReport> reports;
  reports.reserve(report_texts.size());
  for (const auto& text : report_texts) reports.push_back(parse_smoke_report(text));
  smoke_set_reports(state, std::move(reports));
}

std::optional<SmokeVerdict> smoke_verdict(SmokeState& state, const std::optional<std::string>& failure,
                                          Millis elapsed) {
  if (failure)
    return SmokeVerdict{kSmokeDriverFailed, {fmt::format("[mo-desktop] smoke FAILED: {}: {}", *failure,
                                                         smoke_summary(state))}};
  // Judged before the time limit, so a run whose last check arrives late, say at 120,050 ms, still
  // passes if this round sees it.
  if (smoke_shell_checks_passed(state) && smoke_cookies_visible(state) &&
      smoke_remote_acl_enforced(state) && smoke_all_checks_recorded(state)) {
    SmokeVerdict v{kSmokePassed, {}};
    {
      // The lock covers this loop alone: smoke_summary below locks the same mutex, which is not
      // recursive.
      std::lock_guard lock(state.mu);
      for (const auto& r : state.reports)
        if (r.kind.starts_with("invoke:"))
          v.lines.push_back(fmt::format("[mo-desktop] page {} ok={} -> {}", r.kind, r.ok, r.v));
    }
    v.lines.push_back(fmt::format("[mo-desktop] smoke OK: {}", smoke_summary(state)));
    return v;
  }
  if (elapsed > kSmokeTimeLimit)
    return SmokeVerdict{kSmokeTimedOut,
                        {fmt::format("[mo-desktop] smoke FAILED (timeout): {}", smoke_summary(state))}};
  return std::nullopt;
}

void exit_now(int code) { ::_exit(code); }

void remove_smoke_folder(const std::filesystem::path& folder) {
  struct stat st;
  if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  offline::remove_bundle_tree(folder);
}

void end_smoke_run(const SmokeVerdict& verdict, const SmokeRunFolders& folders,
                   const SmokeExit& exit, std::FILE* out) {
  for (const auto& line : verdict.lines) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
  }
  remove_smoke_folder(folders.downloads);
  remove_smoke_folder(folders.data);
  // _exit does not flush stdio buffers, so without this the verdict could be lost when `out` is
  // buffered.
  std::fflush(out);
  exit(verdict.exit_code);
}

void run_smoke_watchdog(SmokeState& state, const SmokeWatchdogSources& sources,
                        const SmokeRunFolders& folders, Clock& clock, std::stop_token stop,
                        const SmokeExit& exit, std::FILE* out) {
  const uint64_t start = clock.now_ms();
  while (!stop.stop_requested()) {
    smoke_refresh(state, sources.user_agents ? sources.user_agents() : std::vector<std::string>{},
                  sources.user_agent_suffix,
                  sources.reports ? sources.reports() : std::vector<std::string>{});
    auto failure = sources.failure ? sources.failure() : std::nullopt;
    if (auto verdict = smoke_verdict(state, failure, Millis(clock.now_ms() - start))) {
      if (sources.before_removal) sources.before_removal();
      end_smoke_run(*verdict, folders, exit, out);
      // Reached when `exit` returns, as a recorder does; going round again would end the run
      // twice.
      return;
    }
    // A stop during the wait leaves without a verdict, so nothing is printed and the folders stay.
    if (!clock.sleep_for(kSmokeWatchdogInterval, stop)) return;
  }
}

}  // namespace mo::mock
