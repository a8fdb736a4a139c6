// The offline library's page commands: the six reads (list, storage,
// search, one saved paper, its PDF, the status of a paper or project) and
// the seven requests that change it (save, retry, cancel, remove, the
// storage limit, keeping a project).
#pragma once

#include "shell/commands/dispatch.h"

namespace mo::shell {

inline constexpr std::string_view kLibraryUnreadableMessage = "The offline library could not be read.";
inline constexpr std::string_view kLibraryNotUpdatedMessage = "The offline library could not be updated.";
// The answer of a search stopped because the page sent a newer one.
inline constexpr std::string_view kSearchReplacedMessage = "A newer search took the place of this one.";
inline constexpr std::string_view kNoSavedPdfMessage = "There is no saved PDF for that paper.";

void register_offline_commands(CommandDispatcher& dispatcher);

}  // namespace mo::shell
