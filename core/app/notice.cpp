/*
 * Builds the title and body of desktop notices from fixed texts and the caller's values; showing
 * them is left to the caller.
 */
#include "core/app/notice.h"

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/offline/messages.h"

namespace mo::app {

Notice notice_new(std::string_view title, std::string_view body) {
  return Notice{std::string(title), std::string(body)};
}

Notice saved_paper_notice(const std::optional<std::string>& title) {
  // An absent title and one that trims to nothing both end as an empty view, so a single test
  // picks the fallback body.
  std::string_view trimmed = title ? text::trim_unicode_space(*title) : std::string_view();
  return notice_new(kSavedTitle, trimmed.empty() ? kSavedFallbackBody : trimmed);
}

Notice save_failed_notice(const std::optional<std::string>& error_text) {
  return notice_new(kSaveFailedTitle,
                    offline::friendly_offline_message(error_text ? *error_text : std::string()));
}

Notice sync_confirm_notice(uint64_t count) {
  // 1 gives "1 paper"; 0 and 2 give "0 papers" and "2 papers".
  return notice_new(kSyncConfirmTitle,
                    fmt::format("Adding {} {} from a linked folder would use your allowance for "
                                "adding papers. Nothing is added until you confirm.",
                                count, count == 1 ? "paper" : "papers"));
}

}  // namespace mo::app
