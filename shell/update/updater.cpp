/*
 * Runs an update check from the manifest request to the replaced program file. Set-up turns the
 * environment into settings once; the menu and the daily loop then both enter through
 * check_for_update, which lets one check run at a time. A check judges the manifest, reuses a kept
 * download or fetches and verifies a new one, and asks the user. The answer either installs and
 * restarts or parks the bytes in the shared state for the next check. Outcomes come back as
 * values, which the two callers turn into dialog text or log lines.
 */
#include "shell/update/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "shell/update/manifest.h"
#include "shell/update/minisign.h"

namespace mo::shell::update {

namespace {

using Kind = UpdateOutcome::Kind;

UpdateOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }

std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string(text::trim_unicode_space(*v));
}

// Whole path components: "/usr/bin/x" is under "/usr", "/usrlocal/x" is not.
bool under(const std::filesystem::path& p, std::string_view root) {
  // Iterating "/usr/bin/x" yields "/", "usr", "bin", "x", so the second component is compared with
  // the root less its slash. The root must therefore be a single component, and a relative or
  // empty path never matches.
  auto it = p.begin();
  return it != p.end() && *it == "/" && ++it != p.end() && *it == root.substr(1);
}

// The common reason phrases; a status without one is shown by its number.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(uint16_t status) {
  std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// One GET with the updater's limits; the body is refused past `max_bytes`.
Result<api::BufferedResponse, std::string> fetch(Updates& u, const std::string& url, std::string_view accept,
                                                 uint64_t max_bytes, std::stop_token stop) {
  api::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", std::string(accept)}, {"User-Agent", "MorsellaDesktop-updater/0.1.1"}};
  request.total_timeout = kUpdateRequestTimeout;
  auto reply = api::perform_buffered(*u.transport, request, max_bytes, stop);
  if (!reply) {
    // The size limit arrives as an abort told apart only by its message, so this text must stay
    // the same as the transport's.
    if (reply.error().kind == api::TransportError::Kind::Aborted && reply.error().message == "body too large")
      return fail(std::string("the reply is too large"));
    return fail(api::describe_network_error(reply.error()));
  }
  return std::move(*reply);
}

bool is_https(std::string_view address) {
  auto u = url::parse(address);
  return u && u->scheme == "https";
}

// Downloads the offered file and checks it: the signature under the build's
// key, and the version the signature states against the one offered.
Result<ReadyUpdate, std::string> download_verified(Updates& u, const ManifestVerdict& offer, std::stop_token stop) {
  // The offer must be of kind Offer, since the entry is read without a test.
  const PlatformEntry& entry = *offer.entry;
  if (!is_https(entry.url)) return fail(std::string("the update file is not offered over https"));
  MO_TRY_ASSIGN(auto reply, fetch(u, entry.url, "application/octet-stream", kMaxUpdateBytes, stop));
  // Checked before the signature, so an error page is reported by its status and not as a bad
  // signature.
  if (reply.head.status < 200 || reply.head.status > 299)
    return fail(fmt::format("Download request failed with status: {}", status_text(reply.head.status)));
  MO_TRY_ASSIGN(MinisignKey key, parse_minisign_key(u.settings.public_key));
  // The signature is checked over the whole body in memory, before a byte reaches the disk.
  MO_TRY_ASSIGN(std::string trusted, minisign_verify(key, entry.signature, reply.body));
  auto version = signed_version(trusted);
  if (!version) return fail(std::string("the update's signature does not state its version"));
  // A valid signature proves only who signed the file, so the version it states must also match:
  // an older signed file offered as 0.2.0 is refused. Prefixes are ignored, so "v0.2.0" matches
  // "0.2.0"; the rest is compared as text.
  if (strip_version_prefix(*version) != strip_version_prefix(offer.text))
    return fail(fmt::format("the update's signature is for version {}, not {}", *version, offer.text));
  return ReadyUpdate{offer.text, std::move(reply.body)};
}

}  // namespace

std::string_view install_kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::AppImage: return "AppImage";
    case InstallKind::Deb: return "Deb";
    case InstallKind::Other: return "Other";
  }
  return "Other";
}

UpdateEnvironment UpdateEnvironment::from_process() {
  auto var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A value that is not UTF-8 counts as unset, so later code can trim and log these strings as
    // text.
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  UpdateEnvironment e{var("APPIMAGE"), var("MO_DESKTOP_UPDATE_URL"), var("MO_DESKTOP_UPDATE_AUTO_ANSWER"), {}};
  std::error_code ec;
  // The error code keeps this from throwing; on failure the path is empty, and an empty path is
  // under neither "/usr" nor "/opt".
  e.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return e;
}

InstallKind install_kind_of(const std::optional<std::string>& appimage, const std::filesystem::path& executable) {
  // APPIMAGE is looked at first and wins even for a program under "/usr"; a blank value counts as
  // unset.
  if (appimage && !text::trim_unicode_space(*appimage).empty()) return InstallKind::AppImage;
  if (under(executable, "/usr") || under(executable, "/opt")) return InstallKind::Deb;
  return InstallKind::Other;
}

UpdateSettings update_settings(const app::Environment& env, std::string_view public_key,
                               const UpdateEnvironment& vars) {
  UpdateSettings s;
  s.public_key = std::string(text::trim_unicode_space(public_key));
  const bool test_mock = env.mode == app::EnvironmentKind::TestMock;
  // Without a key nothing could be verified, so the endpoint stays empty and checks end as
  // UpdatesOff.
  if (!s.public_key.empty()) {
    if (test_mock) {
      // The address variable is read in the test environment only. An http address is accepted
      // here, yet check_for_update later refuses it, so an AppImage install reports Failed rather
      // than UpdatesOff.
      if (auto text = trimmed(vars.update_url))
        if (auto u = url::parse(*text); u && (u->scheme == "https" || u->scheme == "http")) s.endpoint = *u;
    } else {
      s.endpoint = url::resolve(env.downloads_url, "/desktop/latest.json");
    }
  }
  s.install_kind = install_kind_of(vars.appimage, vars.executable);
  // The variable is set here, because install_kind_of gives AppImage only for a non-blank one.
  if (s.install_kind == InstallKind::AppImage) s.appimage = std::string(text::trim_unicode_space(*vars.appimage));
  s.download_page = app::join_site_path(env, "/download");
  if (test_mock) {
    auto answer = trimmed(vars.auto_answer);
    // An absent or different answer matches neither word, and the user is asked as usual.
    if (answer == "restart") s.auto_answer = AutoAnswer::Restart;
    if (answer == "later") s.auto_answer = AutoAnswer::Later;
  }
  return s;
}

// Without an endpoint the line reads, for example, "version 0.1.1 (AppImage install, updates
// off)".
std::string update_startup_line(const UpdateSettings& s) {
  return fmt::format("version {} ({} install, updates {})", s.current_version, install_kind_name(s.install_kind),
                     s.endpoint ? fmt::format("from {}", s.endpoint->to_string()) : std::string("off"));
}

UpdateOutcome check_for_update(Updates& u, std::stop_token stop) {
  // The exchange tests and raises the flag in one step, so two threads cannot both pass.
  if (u.checking.exchange(true)) return {Kind::AlreadyRunning, {}};
  // Lowers the flag on every return below. It is created after the test, so a refused second call
  // does not clear the first one's flag. The flag stays up while the restart question is open.
  struct Lower {
    std::atomic<bool>& flag;
    ~Lower() { flag.store(false); }
  } lower{u.checking};

  // Tested before the install kind, so a .deb install of a build without updates is told that
  // updates are off.
  if (!u.settings.endpoint) return {Kind::UpdatesOff, {}};
  if (u.settings.install_kind != InstallKind::AppImage) return {Kind::NoSelfUpdate, {}};
  std::optional<ReadyUpdate> kept;
  {
    // The download is moved out under the lock, which is then released, so neither the network nor
    // a dialog is waited for while holding it.
    std::lock_guard g(u.ready_mu);
    kept = std::exchange(u.ready, std::nullopt);
  }
  // Plain http is never spoken to the update endpoint.
  if (u.settings.endpoint->scheme != "https") return failed("the update endpoint must use https");

  auto reply = fetch(u, u.settings.endpoint->to_string(), "application/json", kManifestMaxBytes, stop);
  // Matches the exact text fetch returns, to name the manifest in the message; change both
  // together.
  if (!reply) return failed(reply.error() == "the reply is too large" ? "the update manifest is too large" : reply.error());
  if (reply->head.status < 200 || reply->head.status > 299)
    return failed(fmt::format("Manifest request failed with status: {}", status_text(reply->head.status)));
  // Judged on the bytes received, so a repeated key or an oversized text
  // is seen as it came.
  const std::vector<std::string> keys{appimage_platform_key()};
  ManifestVerdict verdict = evaluate_manifest(reply->body, u.settings.current_version, keys);
  switch (verdict.kind) {
    case ManifestVerdict::Kind::Invalid: return failed(verdict.text);
    case ManifestVerdict::Kind::NotNewer: return {Kind::UpToDate, {}};
    case ManifestVerdict::Kind::NoBuild: return {Kind::NoBuild, verdict.text};
    case ManifestVerdict::Kind::Offer: break;
  }
  // A kept download is offered again without a second transfer, but only while the manifest still
  // names the same version, written the same way.
  if (kept && kept->version == verdict.text) return download_and_offer_update(u, std::move(*kept), stop);
  // Frees the old bytes before the next download, as each may take up to 1 GiB.
  kept.reset();
  auto ready = download_verified(u, verdict, stop);
  if (!ready) return failed(ready.error());
  return download_and_offer_update(u, std::move(*ready), stop);
}

UpdateOutcome download_and_offer_update(Updates& u, ReadyUpdate ready, std::stop_token stop) {
  logf("update {} downloaded and verified", ready.version);
  bool install = false;
  if (u.settings.auto_answer) {
    install = *u.settings.auto_answer == AutoAnswer::Restart;
  } else {
    auto answer = u.desktop->ask_restart(ready.version).wait(stop);
    // A wait that ends without an answer counts as Later, so nothing is installed without a yes.
    install = answer.value_or(false);
  }
  if (!install) {
    // Copied first, because the outcome needs the version after the move.
    std::string version = ready.version;
    std::lock_guard g(u.ready_mu);
    u.ready = std::move(ready);
    return {Kind::Later, version};
  }
  if (auto done = install_appimage(u.settings.appimage, ready.bytes); !done) return failed(done.error());
  logf("update {} installed, restarting", ready.version);
  u.desktop->restart(u.settings.appimage);
  // Reached only when restart returned, which means it failed. The new file is already in place by
  // then, so the next start runs it.
  return failed("the updated program could not be started");
}

Result<Unit, std::string> install_appimage(const std::filesystem::path& appimage, std::string_view bytes) {
  struct stat st {};
  if (appimage.empty() || ::stat(appimage.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string("the running AppImage could not be found"));
  std::mt19937_64 rng{std::random_device{}()};
  // The temporary file sits in the same directory because rename cannot cross file systems. For
  // "App.AppImage" the name is ".App.AppImage.update-" and 16 hex digits.
  const std::filesystem::path tmp =
      appimage.parent_path() / fmt::format(".{}.update-{:016x}", appimage.filename().string(), rng());
  // O_EXCL refuses a name that exists already, and mode 0600 keeps the file from being run while
  // it is incomplete.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fmt::format("the update could not be written: {}", errno_text(errno)));
  auto remove_tmp = [&] { ::unlink(tmp.c_str()); };
  int err = 0;
  // The data is synced before the rename, so that a crash does not leave the program's name on a
  // half-written file.
  if (!write_all(fd.get(), bytes, err) || ::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0755) != 0) {
    // When write_all reported no error, the failure came from fsync or fchmod and is in errno; it
    // is read before unlink can change it.
    if (err == 0) err = errno;
    remove_tmp();
    return fail(fmt::format("the update could not be written: {}", errno_text(err)));
  }
  // Closed before the rename, since Linux refuses to execute a file that is still open for
  // writing.
  fd = Fd();
  // The name switches from the old file to the new in one step, and the running process keeps the
  // old file open.
  if (::rename(tmp.c_str(), appimage.c_str()) != 0) {
    err = errno;
    remove_tmp();
    return fail(fmt::format("the update could not replace the program: {}", errno_text(err)));
  }
  return Unit{};
}

std::optional<std::string> menu_outcome_message(const Updates& u, const UpdateOutcome& o) {
  switch (o.kind) {
    case Kind::AlreadyRunning:
    case Kind::Later:
      return std::nullopt;
    case Kind::UpdatesOff:
      return "Updates are turned off in this build.";
    case Kind::NoSelfUpdate:
      return fmt::format("{}, so updates come from re-downloading the package. Get the latest one at {}",
                         u.settings.install_kind == InstallKind::Deb ? "This copy was installed from the .deb package"
                                                                     : "This copy of Morsella does not update itself",
                         u.settings.download_page.to_string());
    case Kind::UpToDate:
      return fmt::format("You're up to date. Morsella {} is the latest version.", u.settings.current_version);
    case Kind::NoBuild:
      return fmt::format("Morsella {} exists, but not yet for this computer. Try again later.", o.text);
    case Kind::Failed:
      // The real reason is left out here; check_updates_from_menu writes it to the log.
      return "Morsella could not check for updates. Check your connection and try again later.";
  }
  return std::nullopt;
}

void check_updates_from_menu(Updates& u, std::stop_token stop) {
  UpdateOutcome outcome = check_for_update(u, stop);
  if (outcome.kind == Kind::Failed) logf("update check failed: {}", outcome.text);
  if (auto message = menu_outcome_message(u, outcome)) {
    // The download page, named in the message, is there to be opened.
    std::string link = outcome.kind == Kind::NoSelfUpdate ? u.settings.download_page.to_string() : std::string();
    // Holds the task until the dialog is dismissed. The check has ended by now, so another one may
    // start meanwhile.
    u.desktop->show_message(*message, link).wait(stop);
  }
}

std::optional<std::string> background_outcome_text(const UpdateOutcome& o) {
  switch (o.kind) {
    case Kind::AlreadyRunning: return std::nullopt;
    case Kind::UpdatesOff: return "updates are off in this build";
    case Kind::NoSelfUpdate: return "this install does not update itself";
    case Kind::UpToDate: return "up to date";
    case Kind::NoBuild: return fmt::format("{} has no build for this platform", o.text);
    case Kind::Later: return fmt::format("{} downloaded; the user chose Later", o.text);
    case Kind::Failed: return fmt::format("update check failed: {}", o.text);
  }
  return std::nullopt;
}

void background_update_check(Updates& u, std::stop_token stop) {
  if (!u.clock->sleep_for(kFirstCheckDelay, stop)) return;
  for (;;) {
    // The call returns only after any restart question is answered, so a question left open for
    // two hours moves the next check by two hours.
    if (auto line = background_outcome_text(check_for_update(u, stop))) logf("{}", *line);
    if (!u.clock->sleep_for(kCheckPeriod, stop)) return;
  }
}

}  // namespace mo::shell::update
