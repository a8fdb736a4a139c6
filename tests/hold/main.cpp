// Entry point of mo-core-hold: opens the core, installs the hold point and
// runs the named command.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/api/curl_transport.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/mock/mock_session.h"
#include "core/sync/file_identity.h"
#include "core/offline/ops_impl.h"
#include "hold/hold.h"
#include "support/unreadable.h"

namespace mo::hold {
namespace {

struct Entry {
  std::string usage;
  Command run;
};

// The map is a function-local static, built on first call, because Registration objects in other
// source files reach it during static initialization, before main and in no fixed order.
// std::less<> lets main look a name up by string_view without building a string.
std::map<std::string, Entry, std::less<>>& registry() {
  static std::map<std::string, Entry, std::less<>> commands;
  return commands;
}

// Returns 2, the same code the commands give for bad arguments, so callers can write `return
// usage()`.
int usage() {
  std::fputs(
      "usage: mo-core-hold [--without-file-rights] --data DIR [--site URL] [--hold-at POINT "
      "[--hold-count N]] [--scan-cap N] [--scan-max-bytes N] [--scan-max-depth N] [--files-max-path N] [--fs-view VIEW] COMMAND "
      "[ARGS...]\n",
      stderr);
  for (const auto& [name, entry] : registry())
    std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage.c_str());
  return 2;
}

std::string g_hold_at;
// The point holds the Nth time it is reached (the first time by default).
uint64_t g_hold_count = 1;
uint64_t g_reached = 0;

// Writes straight to the descriptor, past stdio's buffer, so the line is out before the process
// pauses or is killed. A short write goes on from where it stopped; an error drops the rest. Text
// a command leaves in the printf buffer would come out after this line, so commands flush first.
void write_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Announces the point and waits there for the SIGKILL the test sends.
void hold_here(std::string_view point) {
  // The name is compared first, so other points don't add to the count. With --hold-count 3, the
  // first two hits make g_reached 1 and 2 and return; the third holds, and so does any later hit
  // from another thread.
  if (point != g_hold_at || ++g_reached < g_hold_count) return;
  write_line(std::string(kHeldPrefix) + std::string(point));
  // pause() returns once a signal handler has run, hence the loop. It stops just the thread that
  // reached the point; the others run on until the kill.
  for (;;) ::pause();
}

}  // namespace

// Runs before main. A name registered twice keeps its first entry, since emplace doesn't
// overwrite.
Registration::Registration(std::string_view name, std::string_view usage, Command run) {
  registry().emplace(std::string(name), Entry{std::string(usage), run});
}

int64_t paper_id_arg(std::span<char* const> args, size_t index) {
  if (index >= args.size()) return 0;
  auto id = text::parse_i64_strict(args[index]);
  return id && *id > 0 ? *id : 0;
}

}  // namespace mo::hold

int main(int argc, char** argv) {
  using namespace mo;
  std::string data, site;
  std::optional<uint64_t> scan_cap, scan_max_bytes, scan_max_depth, files_max_path;
  // Taken away before the core starts a thread, so every thread it starts
  // goes without them too.
  std::optional<mo::testing::WithoutFileRights> without_rights;
  int i = 1;
  // Accepted just ahead of the other flags: it has no value, and the loop below steps in pairs.
  for (; i < argc && std::string_view(argv[i]) == "--without-file-rights"; ++i) without_rights.emplace();
  // Stops with i on the command name: for `--data d cancel 7`, i goes from 1 to 3 and "cancel"
  // breaks out. A command that is the last word ends the loop through the bound instead.
  for (; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--data") data = argv[i + 1];
    else if (flag == "--site") site = argv[i + 1];
    else if (flag == "--hold-at") hold::g_hold_at = argv[i + 1];
    else if (flag == "--hold-count") hold::g_hold_count = text::parse_u64_strict(argv[i + 1]).value_or(1);
    else if (flag == "--scan-cap") scan_cap = text::parse_u64_strict(argv[i + 1]);
    else if (flag == "--scan-max-bytes") scan_max_bytes = text::parse_u64_strict(argv[i + 1]);
    else if (flag == "--scan-max-depth") scan_max_depth = text::parse_u64_strict(argv[i + 1]);
    else if (flag == "--files-max-path") files_max_path = text::parse_u64_strict(argv[i + 1]);
    else if (flag == "--fs-view") {
      auto view = sync::parse_file_system_view(argv[i + 1]);
      if (!view) return hold::usage();
      sync::set_file_system_view(*view);
    } else break;
  }
  if (data.empty() || i >= argc) return hold::usage();
  auto& commands = hold::registry();
  auto it = commands.find(std::string_view(argv[i]));
  if (it == commands.end()) return hold::usage();

  app::CoreConfig config;
  // Without a site the core gets an address nothing answers on.
  config.environment =
      app::test_mock_environment(site.empty() ? "http://127.0.0.1:9/" : site);
  config.data_dir = data;
  config.host_interval = Millis(5);
  config.allow_plain_http = true;
  config.api_settings = api::ApiSettings::test_mock();
  config.sync_settings = app::SyncSettings::smoke();
  // Tests whether a value was given, so an explicit 0 is applied, while a missing or unparsable
  // number keeps the preset limit.
  if (scan_cap) config.sync_settings.scan_limits.max_files = *scan_cap;
  if (scan_max_bytes) config.sync_settings.scan_limits.max_file_bytes = *scan_max_bytes;
  if (scan_max_depth) config.sync_settings.scan_limits.max_depth = *scan_max_depth;
  if (files_max_path) config.sync_settings.files_max_path_bytes = *files_max_path;
  config.cookies = std::make_shared<mock::MemoryCookieJar>();
  config.offline_ops = offline::make_library_offline_ops;
  config.sync_engine = hold::sync_engine_maker();
  auto opened = app::open_core(std::move(config));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  app::Core& core = **opened;
  if (!site.empty()) {
    auto signed_in = mock::write_mock_session_blocking(*core.session, core.clock->unix_now());
    if (!signed_in) {
      std::fprintf(stderr, "%s\n", signed_in.error().c_str());
      return 1;
    }
  }
  // Set after opening and sign-in, so points passed there neither hold nor count.
  if (!hold::g_hold_at.empty()) set_test_hook_handler(&hold::hold_here);
  int code = it->second.run(core, std::span<char* const>(argv + i + 1, static_cast<size_t>(argc - i - 1)));
  // Shut down before the last line, so "finished" also tells the test that shutdown returned,
  // whatever the command's code.
  core.shutdown();
  hold::write_line(hold::kFinishedLine);
  return code;
}
