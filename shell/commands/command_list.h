// The 36 commands the pages can call: names, the handles each takes, the
// arguments it decodes (in order) and whether the live site may call it. The
// dispatch table, the permission catalogue and the capabilities all come from
// this one list, so a command cannot be added to one and forgotten in another.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mo::shell {

// How an argument's JSON value is read.
enum class ArgKind {
  Id,             // an integer in the i64 range; checked to be 1 or more after decoding
  OptionalId,     // an id, null or absent
  Text,           // a JSON string
  Flag,           // true or false
  Count,          // an integer from 0 to 2^64 - 1
  OptionalCount,  // a count, null or absent
  LinkOptions,    // a sync link's options, as the sync layer reads them
};

struct ArgSpec {
  std::string_view key;  // camelCase, exactly as the page sends it
  ArgKind kind;
};

inline constexpr size_t kMaxCommandArgs = 3;

struct CommandInfo {
  std::string_view name;
  bool takes_app = false;   // the application handle (window, opener, dialog, shell tasks)
  bool takes_core = false;  // the shared Core
  bool site = false;        // the live site's origin may call it
  std::array<ArgSpec, kMaxCommandArgs> args{};
  size_t arg_count = 0;
};

namespace detail {
constexpr CommandInfo cmd(std::string_view name, bool app, bool core, bool site) {
  return CommandInfo{name, app, core, site, {}, 0};
}
constexpr CommandInfo cmd(std::string_view name, bool app, bool core, bool site, ArgSpec a) {
  return CommandInfo{name, app, core, site, {a, ArgSpec{}, ArgSpec{}}, 1};
}
constexpr CommandInfo cmd(std::string_view name, bool app, bool core, bool site, ArgSpec a,
                          ArgSpec b) {
  return CommandInfo{name, app, core, site, {a, b, ArgSpec{}}, 2};
}
constexpr CommandInfo cmd(std::string_view name, bool app, bool core, bool site, ArgSpec a,
                          ArgSpec b, ArgSpec c) {
  return CommandInfo{name, app, core, site, {a, b, c}, 3};
}
inline constexpr bool kApp = true, kNoApp = false, kCore = true, kNoCore = false, kSite = true,
                      kLocalOnly = false;
inline constexpr ArgSpec paper_id{"paperId", ArgKind::Id};
inline constexpr ArgSpec project_id{"projectId", ArgKind::Id};
inline constexpr ArgSpec link_id{"linkId", ArgKind::Id};
inline constexpr ArgSpec folder{"folder", ArgKind::Text};
inline constexpr ArgSpec path{"path", ArgKind::Text};
inline constexpr ArgSpec options{"options", ArgKind::LinkOptions};
inline constexpr ArgSpec keep{"keep", ArgKind::Flag};
}  // namespace detail

// In the order of the command reference table; the six site commands first.
inline constexpr std::array<CommandInfo, 36> kCommands = [] {
  using namespace detail;
  return std::array<CommandInfo, 36>{
      cmd("offline_save_paper", kNoApp, kCore, kSite, paper_id),
      cmd("offline_status", kNoApp, kCore, kSite, {"paperId", ArgKind::OptionalId},
          {"projectId", ArgKind::OptionalId}),
      cmd("offline_remove_paper", kNoApp, kCore, kSite, paper_id),
      cmd("offline_set_keep_project", kNoApp, kCore, kSite, project_id, keep),
      cmd("open_offline_library", kApp, kNoCore, kSite),
      cmd("open_sync_settings", kApp, kNoCore, kSite, {"projectId", ArgKind::OptionalId}),
      cmd("offline_list", kNoApp, kCore, kLocalOnly),
      cmd("offline_storage", kNoApp, kCore, kLocalOnly),
      cmd("offline_search", kNoApp, kCore, kLocalOnly, {"query", ArgKind::Text},
          {"limit", ArgKind::OptionalCount}),
      cmd("offline_read_paper", kNoApp, kCore, kLocalOnly, paper_id),
      cmd("offline_open_pdf", kApp, kCore, kLocalOnly, paper_id),
      cmd("offline_save_project", kNoApp, kCore, kLocalOnly, project_id, keep),
      cmd("offline_retry_paper", kNoApp, kCore, kLocalOnly, paper_id),
      cmd("offline_cancel_paper", kNoApp, kCore, kLocalOnly, paper_id),
      cmd("offline_set_cap", kNoApp, kCore, kLocalOnly, {"bytes", ArgKind::Count}),
      cmd("sync_list_links", kNoApp, kCore, kLocalOnly),
      cmd("sync_create_link", kApp, kCore, kLocalOnly, project_id, folder, options),
      cmd("sync_set_options", kNoApp, kCore, kLocalOnly, link_id, options),
      cmd("sync_remove_link", kApp, kCore, kLocalOnly, link_id),
      cmd("sync_status", kNoApp, kCore, kLocalOnly, link_id),
      cmd("sync_summary", kNoApp, kCore, kLocalOnly, link_id),
      cmd("sync_now", kNoApp, kCore, kLocalOnly, {"linkId", ArgKind::OptionalId}),
      cmd("sync_confirm", kNoApp, kCore, kLocalOnly, link_id),
      cmd("sync_set_identifier", kNoApp, kCore, kLocalOnly, link_id, path,
          {"identifier", ArgKind::Text}),
      cmd("sync_ignore_pdf", kNoApp, kCore, kLocalOnly, link_id, path),
      cmd("sync_retry_pdf", kNoApp, kCore, kLocalOnly, link_id, path),
      cmd("sync_open_folder", kApp, kCore, kLocalOnly, link_id),
      cmd("sync_preview_folder", kNoApp, kCore, kLocalOnly, folder),
      cmd("open_site", kApp, kNoCore, kLocalOnly, {"page", ArgKind::Text}),
      cmd("session_state", kNoApp, kCore, kLocalOnly),
      cmd("connectivity_state", kNoApp, kCore, kLocalOnly),
      cmd("connectivity_retry", kApp, kNoCore, kLocalOnly),
      cmd("overall_state", kNoApp, kCore, kLocalOnly),
      cmd("projects_list", kNoApp, kCore, kLocalOnly),
      cmd("sync_pick_folder", kApp, kNoCore, kLocalOnly),
      cmd("sync_create_link_new_project", kApp, kCore, kLocalOnly, {"name", ArgKind::Text}, folder,
          options),
  };
}();

// The command of that exact name (byte for byte, case-sensitive).
constexpr const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// "offline_set_keep_project" -> "offline-set-keep-project": the stem of the
// command's "allow-…" and "deny-…" permissions.
std::string kebab_case(std::string_view command_name);

}  // namespace mo::shell
