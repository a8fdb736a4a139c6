// The commands that prepare a new link: the account's projects, the folder
// dialog, and a new project made and linked in one call.
#pragma once

#include "shell/commands/dispatch.h"

namespace mo::shell {

inline constexpr std::string_view kFolderDialogTitle = "Choose a folder";
inline constexpr std::string_view kPickerFailedMessage = "The folder picker could not open.";
// The largest reply to a new-project request that is read.
inline constexpr uint64_t kNewProjectReplyCap = 1024 * 1024;
inline constexpr size_t kMaxProjectNameChars = 200;

void register_project_commands(CommandDispatcher& dispatcher);

}  // namespace mo::shell
