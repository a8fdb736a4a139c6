// Desktop notices: the record the core raises, the shell's sink that shows
// them, and the texts of the notices the core and the sync engine raise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mo::app {

struct Notice {
  std::string title;
  std::string body;  // may be empty
  bool operator==(const Notice&) const = default;
};

// The shell's desktop-notification sink. Called from any task thread; it
// shows the notice and reports nothing back.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual void notify(const Notice& notice) = 0;
};

using NotifierPtr = std::shared_ptr<DesktopNotifier>;

// Shows nothing: the core's notifier when the shell gives none.
class SilentNotifier final : public DesktopNotifier {
 public:
  void notify(const Notice&) override {}
};

inline constexpr std::string_view kSavedTitle = "Saved for offline reading";
inline constexpr std::string_view kSavedFallbackBody = "The paper is now saved on this computer.";
inline constexpr std::string_view kSaveFailedTitle = "Could not save for offline reading";
inline constexpr std::string_view kSyncPausedTitle = "Sync paused";
inline constexpr std::string_view kSyncPausedBody =
    "You are signed out of Morsella. Sign in to carry on syncing.";
inline constexpr std::string_view kSyncConfirmTitle = "Sync needs your confirmation";

Notice notice_new(std::string_view title, std::string_view body);
// "Saved for offline reading" with the trimmed title, or the fallback body
// when there is no title or it is blank.
Notice saved_paper_notice(const std::optional<std::string>& title);
// "Could not save for offline reading" with the friendly sentence for the
// progress record's error text (an empty text when it had none).
Notice save_failed_notice(const std::optional<std::string>& error_text);
// "Adding {n} paper(s) from a linked folder would use your allowance for
// adding papers. Nothing is added until you confirm."
Notice sync_confirm_notice(uint64_t count);

}  // namespace mo::app
