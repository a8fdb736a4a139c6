// A real core whose service is a loopback test Files service (project 7),
// reached through the real libcurl client, on a manual clock set to
// 2026-01-05 10:00 UTC with device name "office"; the linked folder is a
// temporary folder. Steps can be recording fakes or the real ones.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core_fixture.h"
#include "core/engine/files_pass.h"
#include "support/files_service.h"
#include "support/http_fixture.h"

namespace mo::testing {

inline constexpr int64_t kFilesDay = 1'767'571'200;            // 2026-01-05 00:00:00 UTC
inline constexpr int64_t kFilesNow = kFilesDay + 10 * 3600;    // 10:00:00

// Records each step it is handed and answers as told; the trash step moves
// the file for real.
class RecordingSteps final : public engine::FileSteps {
 public:
  RecordingSteps(app::Core& core, const FilesService& service) : core_(core), service_(service) {}
  engine::FileStepStop upload(engine::FilesPassContext& ctx, const std::string& path,
                              const sync::LocalFile& local,
                              const std::optional<api::RemoteFile>& remote) override;
  engine::FileStepDone download_into_place(engine::FilesPassContext& ctx, const std::string& path,
                                           const api::RemoteFile& remote,
                                           const std::optional<sync::LocalFile>& local) override;
  engine::FileStepStop resolve_conflict(engine::FilesPassContext& ctx, const std::string& path,
                                        const sync::LocalFile& local, const std::string& sha256,
                                        const api::RemoteFile& remote) override;
  engine::FileStepDone move_to_trash(engine::FilesPassContext& ctx, const std::string& path) override;
  // The service's own bytes, compared.
  Result<bool, engine::FileStepError> remote_holds(engine::FilesPassContext& ctx, const std::string& path,
                                                   const api::RemoteFile& remote,
                                                   const std::string& sha256) override;

  // "upload a.txt +remote", "download b.txt", "download c.txt +local",
  // "conflict d.txt", "trash e.txt", "compare f.txt"
  std::vector<std::string> calls;
  std::map<std::string, engine::FileStepError> fail;  // per path: answer this
  std::optional<sync::FilesUnavailableReason> unavailable_at_upload;

 private:
  app::Core& core_;
  const FilesService& service_;
};

class FilesHarness {
 public:
  // With `ca_file`, the client trusts only that authority (a test's own
  // TLS server); otherwise the system's store.
  explicit FilesHarness(const std::string& ca_file = {});
  ~FilesHarness();

  app::Core& core() { return *h.core; }
  store::LibraryStore& db() { return *h.core->store; }
  std::filesystem::path linked() const { return h.dir / "linked"; }
  std::filesystem::path files_dir() const { return linked() / "Files"; }

  // A local file under Files (folders made as needed), with a fixed mtime
  // when given (seconds, nanoseconds).
  void write_local(const std::string& rel, const std::string& bytes,
                   std::optional<std::pair<int64_t, long>> mtime = std::nullopt);
  std::optional<std::string> read_local(const std::string& rel) const;
  // The entry a completed exchange would leave for a file on both sides.
  void synced_entry(const std::string& rel, const std::string& bytes,
                    const std::optional<std::string>& last_modified = std::string(FilesService::kDefaultTime));
  std::optional<store::SyncEntry> entry(const std::string& rel);
  std::vector<std::string> entry_paths();
  std::optional<std::string> kv(const std::string& key);

  engine::StageResult<sync::FilesReport> pass_with(engine::FileSteps& steps);
  engine::StageResult<sync::FilesReport> pass_recorded() { return pass_with(*recorder); }
  // A pass with the real transfer steps.
  engine::StageResult<sync::FilesReport> pass_real();
  // The program stopped, and started again on the same data folder.
  void stop_program();
  void start_program();

  HttpFixture http;
  FilesService service{http, 7};
  CoreHarness h{false};
  int64_t link_id = 0;
  store::SyncLink link;
  std::unique_ptr<RecordingSteps> recorder;

 private:
  app::CoreConfig config_;
};

}  // namespace mo::testing

namespace mo::sync {
// Readable failures in tests.
inline void PrintTo(const SkippedFile& s, std::ostream* os) {
  FilesReport r;
  r.skipped = {s};
  *os << "{" << s.path << ", " << json::to_compact(files_report_json(r)["skipped"][0]["why"]) << "}";
}
}  // namespace mo::sync
