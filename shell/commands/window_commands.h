// The commands that steer the main window and read the session: open_site,
// open_offline_library, open_sync_settings, session_state and
// connectivity_retry.
#pragma once

#include <string_view>

#include "shell/commands/dispatch.h"

namespace mo::shell {

inline constexpr std::string_view kNotASitePageMessage = "That is not a page of Morsella.";
inline constexpr std::string_view kSiteUnreachableMessage = "Morsella can't be reached right now.";
inline constexpr std::string_view kPageNotOpenedMessage = "The page could not be opened.";
inline constexpr std::string_view kSessionUnreadableMessage = "The session could not be read.";
// The smoke run's check that the site could open the offline library.
inline constexpr std::string_view kOfflineLibraryOpenedCheck = "remote_page_opened_the_offline_library";

void register_window_commands(CommandDispatcher& dispatcher);

}  // namespace mo::shell
