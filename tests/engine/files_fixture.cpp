/*
 * Test support that opens a signed-in core against a loopback service, with one linked folder, and
 * runs Files passes over it. The constructor keeps the config it opened with, so the core can be
 * stopped and started again while the HTTP server and service live on. Each pass goes through
 * pass_with, which hands the engine the current core, the link row and a set of steps. The
 * recording steps hold a reference to the core, so they are dropped before it and rebuilt after
 * it.
 */
#include "engine/files_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/api/curl_transport.h"
#include "core/base/crypto.h"
#include "core/engine/engine.h"
#include "core/engine/files_transfer.h"
#include "core/store/kv.h"
#include "core/store/sync_links.h"
#include "core/sync/link_options.h"
#include "core/sync/scan.h"
#include "support/temp_dir.h"

namespace mo::testing {

namespace fs = std::filesystem;
using engine::FileStepDone;
using engine::FileStepStop;

FileStepStop RecordingSteps::upload(engine::FilesPassContext& ctx, const std::string& path,
                                    const sync::LocalFile&, const std::optional<api::RemoteFile>& remote) {
  calls.push_back("upload " + path + (remote ? " +remote" : ""));
  // The call is recorded before this check, so a failing step still shows in calls. The map entry
  // stays, so later passes fail on this path too until the test erases it.
  if (auto f = fail.find(path); f != fail.end()) return mo::fail(f->second);
  if (unavailable_at_upload) {
    // The reason travels in ctx and the true result goes with it; the ordinary path returns false.
    // A failure set for the path wins over this.
    ctx.unavailable = unavailable_at_upload;
    return true;
  }
  return false;
}

FileStepDone RecordingSteps::download_into_place(engine::FilesPassContext&, const std::string& path,
                                                 const api::RemoteFile&,
                                                 const std::optional<sync::LocalFile>& local) {
  calls.push_back("download " + path + (local ? " +local" : ""));
  if (auto f = fail.find(path); f != fail.end()) return mo::fail(f->second);
  // Success is reported without writing a file, so the local folder stays as it was.
  return Unit{};
}

FileStepStop RecordingSteps::resolve_conflict(engine::FilesPassContext&, const std::string& path,
                                              const sync::LocalFile&, const std::string&,
                                              const api::RemoteFile&) {
  calls.push_back("conflict " + path);
  if (auto f = fail.find(path); f != fail.end()) return mo::fail(f->second);
  return false;
}

FileStepDone RecordingSteps::move_to_trash(engine::FilesPassContext& ctx, const std::string& path) {
  calls.push_back("trash " + path);
  if (auto f = fail.find(path); f != fail.end()) return mo::fail(f->second);
  // Reached only when no failure is set, so a told failure leaves the file where it is.
  return engine::trash_project_file(core_, ctx, path);
}

Result<bool, engine::FileStepError> RecordingSteps::remote_holds(engine::FilesPassContext&,
                                                                 const std::string& path,
                                                                 const api::RemoteFile&,
                                                                 const std::string& sha256) {
  calls.push_back("compare " + path);
  if (auto f = fail.find(path); f != fail.end()) return mo::fail(f->second);
  auto bytes = service_.bytes(path);
  // A path the service has no bytes for gives false, not an error.
  return bytes && crypto::sha256_hex(*bytes) == sha256;
}

FilesHarness::FilesHarness(const std::string& ca_file) {
  h.clock = std::make_shared<ManualClock>(0, kFilesNow);
  h.clock->set_auto_advance(true);
  app::CoreConfig c = h.config();
  c.environment = app::test_mock_environment(http.base_url());
  // The real libcurl client.
  c.http = ca_file.empty() ? nullptr : std::make_shared<api::CurlTransport>(ca_file);
  c.host_interval = Millis(5);
  c.allow_plain_http = true;
  c.api_settings = api::ApiSettings::test_mock();
  c.device_name = "office";
  c.sync_engine = engine::link_sync_engine_maker();
  // Copied before the move below, because start_program opens from it again.
  config_ = c;
  h.open_with(std::move(c));
  // Signed in without a renewal token: a 401 then means signed out at once.
  std::string prefix = "CognitoIdentityServiceProvider." + h.core->session->client_id() + ".";
  // The user name stored here must match the one in the token's key. Both need the open core,
  // whose session supplies the client id.
  h.jar->put(h.core->session->last_user_key(), "ada");
  h.jar->put(prefix + "ada.accessToken", jwt_with_exp(h.clock->unix_now() + 86'400));

  fs::create_directories(linked());
  link_id = h.add_link(linked(), sync::LinkOptions{.add_pdfs = false, .mirror = false, .files = true}, 7);
  // A copy of the row: later changes in the store don't reach passes until link is read again, as
  // start_program does.
  link = *store::get_sync_link(db(), link_id);
  recorder = std::make_unique<RecordingSteps>(*h.core, service);
}

FilesHarness::~FilesHarness() {
  // The core is already gone if a test ended after stop_program.
  if (h.core) h.core->shutdown();
}

void FilesHarness::write_local(const std::string& rel, const std::string& bytes,
                               std::optional<std::pair<int64_t, long>> mtime) {
  fs::path p = files_dir() / rel;
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
  if (mtime) {
    // Access and modification time get the same value: {kFilesNow - 7200, 0} gives 08:00:00
    // exactly.
    timespec times[2] = {{mtime->first, mtime->second}, {mtime->first, mtime->second}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

std::optional<std::string> FilesHarness::read_local(const std::string& rel) const {
  fs::path p = files_dir() / rel;
  // Tells a missing file, or a folder, from an empty file, which gives an empty string.
  if (!fs::is_regular_file(p)) return std::nullopt;
  return read_file(p);
}

void FilesHarness::synced_entry(const std::string& rel, const std::string& bytes,
                                const std::optional<std::string>& last_modified) {
  int64_t size = 0, mtime = 0;
  struct stat st;
  // Size and time come from disk, so write the local file first; without one both stay 0. The hash
  // and remote size come from bytes.
  if (::lstat((files_dir() / rel).c_str(), &st) == 0) {
    size = st.st_size;
    mtime = sync::file_time_nanos(st.st_mtim);
  }
  api::RemoteFile remote{rel, static_cast<int64_t>(bytes.size()), last_modified};
  auto w = store::upsert_sync_entry(db(), *h.clock, link_id, engine::file_entry_key(rel), size, mtime,
                                    crypto::sha256_hex(bytes), engine::remote_file_version(remote),
                                    "synced");
  ASSERT_TRUE(w);
}

std::optional<store::SyncEntry> FilesHarness::entry(const std::string& rel) {
  auto e = store::get_sync_entry(db(), link_id, engine::file_entry_key(rel));
  // A store error and a missing entry both come back as nullopt.
  return e ? *e : std::nullopt;
}

std::vector<std::string> FilesHarness::entry_paths() {
  std::vector<std::string> out;
  auto all = store::list_sync_entries(db(), link_id);
  if (all)
    for (const store::SyncEntry& e : *all)
      if (e.rel_path.starts_with(engine::kFileEntryPrefix))
        out.push_back(e.rel_path.substr(engine::kFileEntryPrefix.size()));
  return out;
}

std::optional<std::string> FilesHarness::kv(const std::string& key) {
  auto v = store::kv_get(db(), key);
  return v ? *v : std::nullopt;
}

engine::StageResult<sync::FilesReport> FilesHarness::pass_with(engine::FileSteps& steps) {
  return engine::sync_project_files(*h.core, link, steps);
}

void FilesHarness::stop_program() {
  // Must go before the core it refers to.
  recorder.reset();
  h.core->shutdown();
  h.core.reset();
}

void FilesHarness::start_program() {
  h.open_with(config_);
  link = *store::get_sync_link(db(), link_id);
  recorder = std::make_unique<RecordingSteps>(*h.core, service);
}

engine::StageResult<sync::FilesReport> FilesHarness::pass_real() {
  engine::ProjectFileSteps steps(*h.core, link, {});
  return pass_with(steps);
}

}  // namespace mo::testing
