// The updater against a local https server: keys and signatures made with
// minisign, a certificate made with openssl, both at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "core/api/curl_transport.h"
#include "core/base/clock.h"
#include "shell/app/app_handle.h"
#include "shell/update/manifest.h"
#include "shell/update/menu_check.h"
#include "shell/update/minisign.h"
#include "shell/update/updater.h"
#include "support/eventually.h"
#include "support/http_fixture.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::shell::update;
namespace fs = std::filesystem;
using OutcomeKind = UpdateOutcome::Kind;
using mo::testing::eventually;

namespace {

// Returns what the command wrote to standard output; standard error is not collected. The command
// goes through a shell, so redirections work and arguments need shell quoting.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and gives its status, so a failed openssl or minisign call is
  // reported here with its command line, not only as a puzzling failure later on.
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as an
// empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records what the updater asks of the desktop. Each method takes `mu`, since a check may run on
// another thread while the test looks at the records.
class FakeDesktop final : public UpdateDesktop {
 public:
  OneShot<bool> ask_restart(std::string_view version) override {
    std::lock_guard g(mu);
    asked.emplace_back(version);
    // One copy is kept and another returned; setting the kept one is how a test answers a check
    // that is waiting.
    questions.push_back(OneShot<bool>());
    // With `answer` set, the question is already answered on return, so the check does not wait on
    // the test.
    if (answer) questions.back().set(*answer);
    return questions.back();
  }
  OneShot<bool> show_message(std::string_view message, std::string_view link) override {
    std::lock_guard g(mu);
    messages.emplace_back(message);
    links.emplace_back(link);
    OneShot<bool> done;
    // The message counts as dismissed at once, so nothing can block on it.
    done.set(true);
    return done;
  }
  // Only notes the path and returns to the caller, so the test process goes on and can inspect the
  // installed file.
  void restart(const fs::path& program) override {
    std::lock_guard g(mu);
    restarted.push_back(program);
  }
  size_t questions_asked() {
    std::lock_guard g(mu);
    return questions.size();
  }
  std::mutex mu;
  // The default false makes a check end as Later.
  std::optional<bool> answer = false;  // none: the test answers
  std::vector<std::string> asked;
  std::vector<OneShot<bool>> questions;
  std::vector<std::string> messages;
  std::vector<std::string> links;
  std::vector<fs::path> restarted;
};

// A release server on 127.0.0.1 over https, with its files signed by a key
// made for this test.
class ReleaseServer {
 public:
  ReleaseServer() {
    const fs::path d = dir.path();
    // The address is given as a subjectAltName because a client connecting by IP address matches
    // it there. -nodes leaves the private key unencrypted, so no passphrase is asked for.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " + (d / "key.pem").string() + " -out " +
        (d / "cert.pem").string() + " 2>/dev/null");
    // -W makes a key without a password, so that neither this command nor the later signing stops
    // at a prompt.
    run("minisign -G -W -p " + (d / "k.pub").string() + " -s " + (d / "k.sec").string() + " >/dev/null");
    // The whole public key file is encoded, and -w0 keeps the result on one line. This is the form
    // that both the updater's settings and parse_minisign_key are given.
    public_key = run("base64 -w0 " + (d / "k.pub").string());
    server = std::make_unique<mo::testing::HttpFixture>(
        mo::testing::TlsFiles{(d / "cert.pem").string(), (d / "key.pem").string()});
    // The manifest is read at each request, under the lock, so offer() can change it while the
    // server is running.
    server->on("/latest.json", [this](const mo::testing::ReceivedRequest&, mo::testing::Response& res) {
      std::lock_guard g(mu);
      res.set_content(manifest, "application/json");
    });
    server->on("/Morsella.AppImage", [this](const mo::testing::ReceivedRequest& req,
                                            mo::testing::Response& res) {
      // Counted before the status is chosen, so refused downloads count too.
      ++file_requests;
      std::lock_guard g(mu);
      accept = req.header("Accept");
      res.status = file_status;
      res.set_content(file, "application/octet-stream");
    });
    // Kept apart from the base URL so that a test can build an address with another scheme on the
    // same port.
    port = server->port();
  }
  // The server's handlers use the members below it: stop it first.
  ~ReleaseServer() { server.reset(); }
  std::string base() const { return server->base_url(); }

  // Offers `version` with `bytes`, signed with `trusted` as the trusted comment.
  void offer(const std::string& version, const std::string& bytes, const std::string& trusted,
             std::optional<std::string> signed_bytes = std::nullopt) {
    const fs::path f = dir.path() / "signed";
    // When `signed_bytes` is given, it is signed while `bytes` is served, so the signature does
    // not fit the download. The tampered case signs "original" and serves "tampered".
    mo::testing::write_file(f, signed_bytes.value_or(bytes));
    // The trusted comment stands in single shell quotes, so it must not contain one. Each call
    // overwrites `signed` and `sig`, which therefore belong to the latest offer.
    run("minisign -S -s " + (dir.path() / "k.sec").string() + " -m " + f.string() + " -x " +
        (dir.path() / "sig").string() + " -t '" + trusted + "' >/dev/null");
    // The whole signature file becomes one line of base64, which fits in a JSON string without
    // escaping.
    std::string signature = run("base64 -w0 " + (dir.path() / "sig").string());
    // Taken only after the commands have finished, so requests are not held up by signing. The
    // file and its manifest then change under one lock; `file_status` stays as it was.
    std::lock_guard g(mu);
    file = bytes;
    manifest = R"({"version":")" + version + R"(","pub_date":"2026-12-01","platforms":{")" +
               appimage_platform_key() + R"(":{"url":")" + base() + R"(/Morsella.AppImage","signature":")" +
               signature + R"("}}})";
  }

  mo::testing::TempDir dir;
  std::string public_key;
  std::unique_ptr<mo::testing::HttpFixture> server;
  int port = 0;
  std::mutex mu;
  // Until offer() is called, the manifest lacks even its version and is not a valid one.
  std::string manifest = "{}";
  std::string file;
  std::string accept;
  int file_status = 200;
  // Atomic because tests read it without taking `mu`.
  std::atomic<int> file_requests{0};
};

// One installed AppImage in a directory of its own, with an Updates object wired to the given
// server. The server must outlive the checks made through `u`.
struct Install {
  explicit Install(ReleaseServer& s, const std::string& endpoint_path = "/latest.json") {
    appimage = tmp.path() / "Morsella.AppImage";
    // The file then gets mode 0644, without execute permission, so a later 0755 can only come from
    // the installation.
    mo::testing::write_file(appimage, "old program");
    ::chmod(appimage.c_str(), 0644);
    u.settings.endpoint = url::parse(s.base() + endpoint_path);
    u.settings.install_kind = InstallKind::AppImage;
    u.settings.appimage = appimage;
    u.settings.public_key = s.public_key;
    // The server's own certificate is passed as the one to trust; it is self-signed, so no system
    // authority vouches for it.
    u.transport = std::make_shared<api::CurlTransport>(s.dir.path() / "cert.pem");
    u.desktop = desktop;
    u.clock = std::make_shared<ManualClock>();
  }
  mo::testing::TempDir tmp;
  fs::path appimage;
  // Kept under its concrete type so that tests can reach the records, while `u.desktop` holds the
  // same object through the interface.
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  Updates u;
};

}  // namespace

TEST(UpdateSetup, Table) {
  app::Environment production = app::production_environment();
  app::Environment mock = app::test_mock_environment("http://127.0.0.1:9/");
  const std::string key(152, 'A');
  // Takes the executable before the url and answer, unlike UpdateEnvironment, so that the two
  // values many cases leave out can have defaults.
  auto vars = [](std::optional<std::string> appimage, fs::path exe, std::optional<std::string> url = {},
                 std::optional<std::string> answer = {}) {
    return UpdateEnvironment{std::move(appimage), std::move(url), std::move(answer), std::move(exe)};
  };
  // The kind: APPIMAGE when it has text, else /usr or /opt by whole components.
  EXPECT_EQ(install_kind_of(std::nullopt, "/usr/bin/mo-desktop"), InstallKind::Deb);
  EXPECT_EQ(install_kind_of(std::nullopt, "/opt/morsella/mo-desktop"), InstallKind::Deb);
  // The text starts with "/usr", but the first component is "usrlocal", so a plain prefix
  // comparison would wrongly call this a Deb install.
  EXPECT_EQ(install_kind_of(std::nullopt, "/usrlocal/mo-desktop"), InstallKind::Other);
  EXPECT_EQ(install_kind_of(std::nullopt, "/home/r/mo-desktop"), InstallKind::Other);
  EXPECT_EQ(install_kind_of(std::nullopt, ""), InstallKind::Other);
  // A value of spaces alone counts as unset, and the executable's path decides.
  EXPECT_EQ(install_kind_of("   ", "/home/r/mo-desktop"), InstallKind::Other);
  // The variable goes first: the executable of a mounted AppImage can itself lie under a usr/bin
  // directory.
  EXPECT_EQ(install_kind_of("/home/r/M.AppImage", "/tmp/.mount_x/usr/bin/mo"), InstallKind::AppImage);

  // Production ignores both variables and names the downloads endpoint.
  auto s = update_settings(production, key, vars(std::nullopt, "/usr/bin/mo-desktop", "https://evil.test/x.json", "restart"));
  // ASSERT, because the next lines dereference the endpoint.
  ASSERT_TRUE(s.endpoint);
  EXPECT_EQ(s.endpoint->path, "/desktop/latest.json");
  EXPECT_EQ(s.endpoint->host, production.downloads_url.host);
  EXPECT_FALSE(s.auto_answer);
  EXPECT_EQ(update_startup_line(s), "version 0.1.1 (Deb install, updates from " + s.endpoint->to_string() + ")");
  EXPECT_EQ(s.download_page, app::join_site_path(production, "/download"));
  // A blank key turns updates off.
  EXPECT_FALSE(update_settings(production, "  ", vars(std::nullopt, "/x")).endpoint);

  // The test mock: the variable only, http or https; answers exactly as written.
  EXPECT_EQ(update_startup_line(update_settings(mock, key, vars(std::nullopt, "/home/r/mo"))),
            "version 0.1.1 (Other install, updates off)");
  // An absolute URL with the wrong scheme, then a relative one: both leave updates off.
  EXPECT_FALSE(update_settings(mock, key, vars(std::nullopt, "/x", "ftp://127.0.0.1/l.json")).endpoint);
  EXPECT_FALSE(update_settings(mock, key, vars(std::nullopt, "/x", "latest.json")).endpoint);
  // Spaces around all three values are trimmed before they are used.
  auto m = update_settings(mock, key, vars(" /a/M.AppImage ", "/x", " http://127.0.0.1:5/l.json ", " later "));
  EXPECT_EQ(m.endpoint->to_string(), "http://127.0.0.1:5/l.json");
  EXPECT_EQ(m.auto_answer, AutoAnswer::Later);
  EXPECT_EQ(m.appimage, "/a/M.AppImage");
  EXPECT_EQ(update_settings(mock, key, vars(std::nullopt, "/x", {}, "restart")).auto_answer, AutoAnswer::Restart);
  EXPECT_FALSE(update_settings(mock, key, vars(std::nullopt, "/x", {}, "Restart")).auto_answer);
}

// No transport is set, so these outcomes must be decided from the settings before anything is
// fetched.
TEST(UpdateCheck, OutcomesWithoutTheNetwork) {
  Updates u;
  u.desktop = std::make_shared<FakeDesktop>();
  // A default Updates has no endpoint, and that alone turns updates off.
  EXPECT_EQ(check_for_update(u), (UpdateOutcome{OutcomeKind::UpdatesOff, {}}));
  u.settings.endpoint = url::parse("https://127.0.0.1:9/latest.json");
  u.settings.install_kind = InstallKind::Deb;
  // The endpoint is now set, but a package install still stops before the network.
  EXPECT_EQ(check_for_update(u), (UpdateOutcome{OutcomeKind::NoSelfUpdate, {}}));
  u.settings.download_page = *url::parse("https://morsella.test/download");
  EXPECT_EQ(menu_outcome_message(u, {OutcomeKind::NoSelfUpdate, {}}),
            "This copy was installed from the .deb package, so updates come from re-downloading the package. "
            "Get the latest one at https://morsella.test/download");
  u.settings.install_kind = InstallKind::Other;
  EXPECT_EQ(menu_outcome_message(u, {OutcomeKind::NoSelfUpdate, {}}),
            "This copy of Morsella does not update itself, so updates come from re-downloading the package. "
            "Get the latest one at https://morsella.test/download");
  EXPECT_EQ(menu_outcome_message(u, {OutcomeKind::NoBuild, "0.3.0"}),
            "Morsella 0.3.0 exists, but not yet for this computer. Try again later.");
  // AlreadyRunning has no wording for the menu here, nor for the log below, so an overlapping
  // check adds nothing to what the running one will report.
  EXPECT_FALSE(menu_outcome_message(u, {OutcomeKind::AlreadyRunning, {}}));
  EXPECT_EQ(background_outcome_text({OutcomeKind::Later, "0.2.0"}), "0.2.0 downloaded; the user chose Later");
  EXPECT_FALSE(background_outcome_text({OutcomeKind::AlreadyRunning, {}}));
  // Install refuses anything but an existing regular file.
  mo::testing::TempDir tmp;
  // A directory first, then a path that does not exist.
  EXPECT_FALSE(install_appimage(tmp.path(), "x"));
  EXPECT_FALSE(install_appimage(tmp.path() / "missing", "x"));
}

TEST(UpdateCheck, AgainstALocalHttpsServer) {
  ReleaseServer server;
  Install s(server);
  mo::testing::StderrCapture log;

  // Offered, verified, asked; a second check meanwhile does nothing.
  server.offer("0.2.0", "new program 0.2.0", "version:0.2.0");
  // With no answer ready, the first check stays waiting at its question, which makes the overlap
  // below certain instead of a matter of timing.
  s.desktop->answer.reset();
  UpdateOutcome first;
  std::thread t([&] { first = check_for_update(s.u); });
  // Waits for the question for at most 2000 steps of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && s.desktop->questions_asked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(s.desktop->questions_asked(), 1u);
  EXPECT_EQ(check_for_update(s.u).kind, OutcomeKind::AlreadyRunning);
  // Lets the waiting check finish. `first` is written on the other thread, so it is read only
  // after the join.
  s.desktop->questions[0].set(false);
  t.join();
  EXPECT_EQ(first, (UpdateOutcome{OutcomeKind::Later, "0.2.0"}));
  EXPECT_EQ(log.count("update 0.2.0 downloaded and verified"), 1) << log.text();
  EXPECT_EQ(server.accept, "application/octet-stream");

  // The same version again: the kept copy, no second download.
  s.desktop->answer = false;
  EXPECT_EQ(check_for_update(s.u), (UpdateOutcome{OutcomeKind::Later, "0.2.0"}));
  EXPECT_EQ(server.file_requests.load(), 1);
  // The log line appears a second time although the file was requested only once.
  EXPECT_EQ(log.count("update 0.2.0 downloaded and verified"), 2);
  // A newer one replaces it.
  server.offer("0.3.0", "new program 0.3.0", "version:0.3.0");
  EXPECT_EQ(check_for_update(s.u), (UpdateOutcome{OutcomeKind::Later, "0.3.0"}));
  EXPECT_EQ(server.file_requests.load(), 2);
  // `ready` holds the downloaded bytes between checks, here those of the newest offer.
  EXPECT_EQ(s.u.ready->bytes, "new program 0.3.0");

  // What is never accepted.
  struct Bad {
    const char* what;
    // Runs just before the check and sets up the offer and, in one case, the server's status.
    std::function<void()> arrange;
    std::string message;
  };
  const Bad bad[] = {
      {"signature of other bytes", [&] { server.offer("0.4.0", "tampered", "version:0.4.0", "original"); },
       "the update's signature does not match the file"},
      {"no version stated", [&] { server.offer("0.4.0", "p", "timestamp:1 file:M.AppImage"); },
       "the update's signature does not state its version"},
      {"another version stated", [&] { server.offer("0.4.0", "p", "version:0.3.9"); },
       "the update's signature is for version 0.3.9, not 0.4.0"},
      {"server error", [&] { server.offer("0.4.0", "p", "version:0.4.0"); server.file_status = 500; },
       "Download request failed with status: 500 Internal Server Error"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // Reset before arrange(), since the server error case sets 500 itself and offer() does not
    // touch the status.
    server.file_status = 200;
    b.arrange();
    EXPECT_EQ(check_for_update(s.u), (UpdateOutcome{OutcomeKind::Failed, b.message}));
    // The first case starts with 0.3.0 kept from above, so it shows the copy being dropped; the
    // later cases show that a refused download is not kept either.
    EXPECT_FALSE(s.u.ready);  // any other outcome drops the kept copy
  }
  // Neither the Later answers nor the failed checks have touched the installed file.
  EXPECT_EQ(read_all(s.appimage), "old program");

  // Restart: the new bytes replace the AppImage, executable, then the restart.
  server.file_status = 200;
  server.offer("0.5.0", "new program 0.5.0", "version:0.5.0");
  // The desktop would still answer false, which means Later, so the installation below shows that
  // the automatic answer takes its place.
  s.u.settings.auto_answer = AutoAnswer::Restart;
  EXPECT_EQ(check_for_update(s.u).kind, OutcomeKind::Failed);  // the fake restart returns
  EXPECT_EQ(read_all(s.appimage), "new program 0.5.0");
  struct stat st {};
  ASSERT_EQ(::stat(s.appimage.c_str(), &st), 0);
  // The mask leaves only the permission bits, which were 0644 before the installation.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(s.desktop->restarted, std::vector<fs::path>(1, s.appimage));
  EXPECT_EQ(log.count("update 0.5.0 installed, restarting"), 1);
  // The AppImage is the only entry in its directory, so the installation left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp.path()), fs::directory_iterator()), 1);
}

TEST(UpdateCheck, PlainHttpIsRefused) {
  ReleaseServer server;
  Install s(server);
  // The same port as the https server, so the scheme is what makes the difference.
  s.u.settings.endpoint = url::parse("http://127.0.0.1:" + std::to_string(server.port) + "/latest.json");
  EXPECT_EQ(check_for_update(s.u), (UpdateOutcome{OutcomeKind::Failed, "the update endpoint must use https"}));
  // A second failure, not AlreadyRunning, shows that a refused check also clears the mark of a
  // running one.
  EXPECT_EQ(check_for_update(s.u).kind, OutcomeKind::Failed);
}

namespace {

// A release endpoint that cannot be reached, noting when each check asked.
class UnreachableEndpoint final : public api::HttpTransport {
 public:
  explicit UnreachableEndpoint(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  // Notes the clock's time and fails without writing to the body, so each check ends at its first
  // request.
  Result<Unit, api::TransportError> perform(const api::HttpRequest&, api::BodySink&, std::stop_token) override {
    std::lock_guard g(mu_);
    asked_at_.push_back(clock_->now_ms());
    return fail(api::TransportError{api::TransportError::Kind::Connect, "could not connect"});
  }
  // Returns a copy made under the lock, because the checking thread may be adding to the list.
  std::vector<uint64_t> asked_at() {
    std::lock_guard g(mu_);
    return asked_at_;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
  std::vector<uint64_t> asked_at_;
};

}  // namespace

// The daily check asks 15 s after set-up, then a day after each check ended,
// and logs each outcome.
TEST(UpdateTasks, DailyCheckOnTheClock) {
  // The updater and the endpoint share this clock, so the recorded times are exactly those the
  // schedule ran on.
  auto clock = std::make_shared<ManualClock>();
  auto endpoint = std::make_shared<UnreachableEndpoint>(clock);
  Updates u;
  u.desktop = std::make_shared<FakeDesktop>();
  u.clock = clock;
  u.transport = endpoint;
  u.settings.endpoint = url::parse("https://127.0.0.1:9/latest.json");
  // Other install kinds would end as NoSelfUpdate and never reach the endpoint.
  u.settings.install_kind = InstallKind::AppImage;
  mo::testing::StderrCapture log;
  auto failures = [&] { return log.count("update check failed: could not connect"); };

  // Declared after `u` and `log`, so it is destroyed, and thereby joined, before the objects it
  // uses.
  std::jthread task([&](std::stop_token stop) { background_update_check(u, stop); });
  // The task must be asleep before time moves; otherwise its 15 seconds would be counted from the
  // advanced time.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Stops 1 ms short of the delay. A check made too early would be recorded as 14,999 and fail the
  // comparison at the end.
  clock->advance(Millis{14'999});
  clock->advance(Millis{1});
  ASSERT_TRUE(eventually([&] { return failures() == 1; })) << log.text();
  // The next period starts when a check ends, so the task must be asleep again before the day is
  // advanced.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kCheckPeriod - Millis{1});
  clock->advance(Millis{1});
  ASSERT_TRUE(eventually([&] { return failures() == 2; })) << log.text();
  // The second time is 86,415,000 ms: the first delay plus one day of 86,400,000 ms.
  EXPECT_EQ(endpoint->asked_at(), (std::vector<uint64_t>{15'000, 15'000 + 86'400'000}));

  task.request_stop();
}

// The menu item starts the check on a task of its own and returns; its
// answer is a dialog. Another item, or the menu before set-up, starts nothing.
TEST(UpdateTasks, MenuItemChecksOnATask) {
  auto app = std::make_shared<mo::shell::AppHandle>();
  // The right id, but no Updates has been handed to the app yet, so no task starts.
  on_check_updates_menu(*app, kCheckUpdatesMenuId);
  EXPECT_EQ(app->running_tasks(), 0u);

  auto u = std::make_shared<Updates>();
  auto desktop = std::make_shared<FakeDesktop>();
  u->desktop = desktop;
  u->settings.endpoint = url::parse("https://127.0.0.1:9/latest.json");
  // A Deb install gives its answer without the network, so no transport is needed.
  u->settings.install_kind = InstallKind::Deb;
  u->settings.download_page = *url::parse("https://morsella.test/download");
  app->manage(u);
  on_check_updates_menu(*app, "about");
  EXPECT_EQ(app->running_tasks(), 0u);
  on_check_updates_menu(*app, kCheckUpdatesMenuId);
  // Copies the list under the lock, because the dialog is recorded from the task's thread.
  auto messages = [&] {
    std::lock_guard g(desktop->mu);
    return desktop->messages;
  };
  ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "This copy was installed from the .deb package, so updates come from re-downloading "
                            "the package. Get the latest one at https://morsella.test/download"});
  {
    // The link is also passed separately from the message text that mentions it.
    std::lock_guard g(desktop->mu);
    EXPECT_EQ(desktop->links, std::vector<std::string>{"https://morsella.test/download"});
  }
  app->stop_tasks();
}

TEST(Minisign, KeyAndSignatureForms) {
  ReleaseServer server;  // only for its key and signing
  auto key = parse_minisign_key(server.public_key);
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(parse_minisign_key("not a key"));
  server.offer("1.0.0", "payload", "version:1.0.0\tfile:x");
  // The plain signature file, not the base64 form that goes into the manifest.
  const std::string sig_text = read_all(server.dir.path() / "sig");
  // On success the result is the trusted comment, from which signed_version then takes the
  // version, ending at the tab.
  auto trusted = minisign_verify(*key, sig_text, "payload");
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, "version:1.0.0\tfile:x");
  EXPECT_EQ(signed_version(*trusted), "1.0.0");
  // A changed trusted comment breaks the global signature.
  std::string changed = sig_text;
  // 13 is the length of "version:1.0.0", and the replacement is as long, so only one digit
  // changes.
  changed.replace(changed.find("version:1.0.0"), 13, "version:9.0.0");
  // The payload still matches its own signature, so the error names the comment and not the file.
  EXPECT_EQ(minisign_verify(*key, changed, "payload").error(), "the update signature's trusted comment was changed");
  // Another key.
  ReleaseServer other;
  // The error names the key instead of reporting a mismatch with the file, so the two causes can
  // be told apart.
  EXPECT_EQ(minisign_verify(*parse_minisign_key(other.public_key), sig_text, "payload").error(),
            "the update was signed with another key");
  // The legacy form signs the file itself.
  run("minisign -S -l -s " + (server.dir.path() / "k.sec").string() + " -m " + (server.dir.path() / "signed").string() +
      " -x " + (server.dir.path() / "legacy").string() + " -t version:1.0.0 >/dev/null");
  // `signed` still holds "payload" from the offer above, so this signature covers the same bytes.
  // One added character below must make it fail.
  EXPECT_TRUE(minisign_verify(*key, read_all(server.dir.path() / "legacy"), "payload"));
  EXPECT_FALSE(minisign_verify(*key, read_all(server.dir.path() / "legacy"), "payload!"));
}
