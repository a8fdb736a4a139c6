// Self-update of an AppImage install: the updater's state, one check
// (manifest, download, signature and version, the restart question), the
// install next to the running file, the menu's and the daily check, and
// what set-up decides once from the build and the environment.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.h"
#include "core/app/environment.h"
#include "core/base/clock.h"
#include "core/base/runtime.h"
#include "core/base/url.h"

namespace mo::shell::update {

enum class InstallKind { AppImage, Deb, Other };
// "AppImage", "Deb", "Other".
std::string_view install_kind_name(InstallKind kind);
enum class AutoAnswer { Later, Restart };

inline constexpr std::string_view kCurrentVersion = "0.1.1";
inline constexpr uint64_t kMaxUpdateBytes = 1ull << 30;
inline constexpr Millis kUpdateRequestTimeout{30'000};
inline constexpr Millis kFirstCheckDelay{15'000};
inline constexpr Millis kCheckPeriod{86'400'000};

// A verified download the user has not installed yet.
struct ReadyUpdate {
  std::string version;  // as the manifest wrote it
  std::string bytes;
};

struct UpdateOutcome {
  enum class Kind { AlreadyRunning, UpdatesOff, NoSelfUpdate, UpToDate, NoBuild, Later, Failed };
  Kind kind = Kind::UpToDate;
  std::string text;  // NoBuild, Later: the offered version; Failed: the message
  bool operator==(const UpdateOutcome&) const = default;
};

// What the updater asks of the desktop. Dialogs never block the caller's
// runtime: the answer arrives through the OneShot.
class UpdateDesktop {
 public:
  virtual ~UpdateDesktop() = default;
  // "Morsella update": "Morsella {} is ready. Restart to update?" with
  // "Restart now" (true) and "Later" (false, also when closed).
  virtual OneShot<bool> ask_restart(std::string_view version) = 0;
  // "Morsella update" with one button; set once dismissed. `link`, when not
  // empty, is an address inside `message` that the dialog makes one link
  // opening in the system browser.
  virtual OneShot<bool> show_message(std::string_view message, std::string_view link) = 0;
  // Starts `program` in place of this process with the original arguments;
  // returns only when that failed.
  virtual void restart(const std::filesystem::path& program) = 0;
};

// What set-up decides once.
struct UpdateSettings {
  std::string current_version{kCurrentVersion};
  url::Url download_page;
  std::optional<url::Url> endpoint;  // none: updates are off
  std::optional<AutoAnswer> auto_answer;
  InstallKind install_kind = InstallKind::Other;
  std::filesystem::path appimage;  // the running AppImage (AppImage installs)
  std::string public_key;          // base64 of a minisign public-key file
  // Tests only: a certificate authority file trusted besides the system's.
  std::filesystem::path test_ca_file;
};

// The process's side of set-up: the variables (absent when unset or not
// UTF-8) and the running program's path.
struct UpdateEnvironment {
  std::optional<std::string> appimage;
  std::optional<std::string> update_url;
  std::optional<std::string> auto_answer;
  std::filesystem::path executable;
  static UpdateEnvironment from_process();
};

UpdateSettings update_settings(const app::Environment& env, std::string_view public_key,
                               const UpdateEnvironment& vars);
InstallKind install_kind_of(const std::optional<std::string>& appimage, const std::filesystem::path& executable);
// "[mo-desktop] version {} ({} install, updates {})" without the prefix.
std::string update_startup_line(const UpdateSettings& s);

struct Updates {
  UpdateSettings settings;
  api::TransportPtr transport;
  std::shared_ptr<UpdateDesktop> desktop;
  std::shared_ptr<Clock> clock;

  std::mutex ready_mu;  // "ready lock"
  std::optional<ReadyUpdate> ready;
  std::atomic<bool> checking{false};
};

// One whole check; only one runs at a time (the second gives AlreadyRunning).
UpdateOutcome check_for_update(Updates& updates, std::stop_token stop = {});
// Offers the verified download: installs and restarts, or keeps it (Later).
UpdateOutcome download_and_offer_update(Updates& updates, ReadyUpdate ready, std::stop_token stop = {});
// Writes `bytes` beside `appimage` through a temporary file (write, fsync,
// mode 0755, rename over it). `appimage` must be an existing regular file.
Result<Unit, std::string> install_appimage(const std::filesystem::path& appimage, std::string_view bytes);

// The menu's check: the outcome told in a dialog (AlreadyRunning and Later
// show nothing).
void check_updates_from_menu(Updates& updates, std::stop_token stop = {});
// The message the menu shows for an outcome, if any.
std::optional<std::string> menu_outcome_message(const Updates& updates, const UpdateOutcome& outcome);
// The daily check: 15 s after set-up, then 86,400 s after each check ends.
void background_update_check(Updates& updates, std::stop_token stop);
// What the daily check logs for an outcome (none for AlreadyRunning).
std::optional<std::string> background_outcome_text(const UpdateOutcome& outcome);

}  // namespace mo::shell::update
