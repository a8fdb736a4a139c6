// The transfers of the project files pass: a local file uploaded to the
// project's Files area (an upload address from the service, then the form
// posted straight to storage), a file of the service brought into place
// through a temporary file beside it, and a file changed on both sides
// settled by keeping both versions on both sides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/files.h"
#include "core/app/core.h"
#include "core/engine/files_pass.h"
#include "core/engine/stages.h"
#include "core/store/sync_links.h"
#include "core/sync/files_scan.h"

namespace mo::engine {

// Between a download's rename into place and the entry that remembers it.
inline constexpr std::string_view kHookFileDownloadPlaced = "files.download_placed";
// Test-hook points: between an upload's post and the entry that remembers it;
inline constexpr std::string_view kHookFileUploadPosted = "files.upload_posted";
// between the first rename of a conflict and what follows it.
inline constexpr std::string_view kHookFileConflictMovedAside = "files.conflict_moved_aside";

inline constexpr std::string_view kDownloadTempPrefix = ".mo-download-";
inline constexpr std::string_view kChangedWhileSyncing = "changed while syncing; tried again next time";
inline constexpr std::string_view kEndNotMarked =
    "the reply did not mark where the file ends, so it may have been cut short; tried again next time";

// Sends `path` (inside ctx.root) to the service: the project's limits first,
// then the file read whole, the upload address, the form posted to it. True
// when the service said the Files area is unavailable (ctx.unavailable set).
FileStepStop upload_project_file(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                                 const std::string& path, const sync::LocalFile& local,
                                 const std::optional<api::RemoteFile>& remote,
                                 std::stop_token stop = {});

// A file fetched from the service, not yet in place.
struct DownloadedFile {
  std::filesystem::path temp_path;    // ".mo-download-XXXXXXXX" beside the target
  std::filesystem::path target_path;  // where the file belongs
  uint64_t size = 0;
  std::string sha256;
};

// Where a fetched file's temporary file is made: beside its place (its
// folders made as needed), or at the top of the Files folder, for a fetch
// only read to compare, which must not bring back a folder the user deleted.
enum class FetchTempAt { BesidePlace, FilesRoot };

// Fetches `path` into a fresh temporary file (beside its place, unless told
// otherwise); none when the service no longer has it. A body is taken only
// when the reply marked its end (a length the bytes matched, chunks up to
// the last one, or an HTTP/2 or 3 stream that ended cleanly) and, when the
// listing gave a size (`listed_size` above 0), it brought that many bytes:
// a body cut where its connection closed looks whole otherwise. A failed
// fetch leaves no temporary file.
Result<std::optional<DownloadedFile>, FileStepError> download_project_file(
    app::Core& core, FilesPassContext& ctx, const store::SyncLink& link, const std::string& path,
    int64_t listed_size, std::stop_token stop = {}, FetchTempAt temp_at = FetchTempAt::BesidePlace);

// Fetches `path` and puts it in place, unless the local file is no longer
// what the pass saw (`expected`; none: no file expected there), in which
// case the local file is kept and the path skipped for this pass.
FileStepDone download_into_place(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                                 const std::string& path, const api::RemoteFile& remote,
                                 const std::optional<sync::LocalFile>& expected,
                                 std::stop_token stop = {});

// Both versions kept on both sides: the later one (by whole seconds; a
// tie goes to the service's) keeps the path, the other one becomes
// "name (conflict DEVICE DATE).ext" and is uploaded as a file of its own.
FileStepStop resolve_file_conflict(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                                   const std::string& path, const sync::LocalFile& local,
                                   const std::string& local_sha256, const api::RemoteFile& remote,
                                   std::stop_token stop = {});

// Whether the service's file at `path` (as listed: `remote`) holds the bytes
// hashing to `sha256`: fetched again (taken only whole, as a download) and
// compared. False when the service no longer has it.
Result<bool, FileStepError> remote_file_holds(app::Core& core, FilesPassContext& ctx,
                                              const store::SyncLink& link, const std::string& path,
                                              const api::RemoteFile& remote, const std::string& sha256,
                                              std::stop_token stop = {});

// Names of a folder's entries that are valid text; empty when unreadable.
std::vector<std::string> list_folder_names(const std::filesystem::path& folder);

// The entry of a file just put in place from the service.
Result<Unit, std::string> record_downloaded_entry(app::Core& core, int64_t link_id,
                                                  const std::string& path,
                                                  const DownloadedFile& file,
                                                  const api::RemoteFile& remote);

// An RFC 3339 date-time ("2026-01-05T10:00:00.5+01:00") as Unix seconds,
// the offset applied and fractions dropped; none when it does not parse.
std::optional<int64_t> parse_rfc3339_secs(std::string_view text);
// The listed file's last_modified as Unix seconds, when there is a readable one.
std::optional<int64_t> remote_modified_secs(const api::RemoteFile& file);

// The per-file steps of a pass, bound to its core, link and stop token.
class ProjectFileSteps final : public FileSteps {
 public:
  ProjectFileSteps(app::Core& core, const store::SyncLink& link, std::stop_token stop)
      : core_(core), link_(link), stop_(std::move(stop)) {}
  FileStepStop upload(FilesPassContext& ctx, const std::string& path, const sync::LocalFile& local,
                      const std::optional<api::RemoteFile>& remote) override {
    return upload_project_file(core_, ctx, link_, path, local, remote, stop_);
  }
  FileStepDone download_into_place(FilesPassContext& ctx, const std::string& path,
                                   const api::RemoteFile& remote,
                                   const std::optional<sync::LocalFile>& local) override {
    return engine::download_into_place(core_, ctx, link_, path, remote, local, stop_);
  }
  FileStepStop resolve_conflict(FilesPassContext& ctx, const std::string& path,
                                const sync::LocalFile& local, const std::string& sha256,
                                const api::RemoteFile& remote) override {
    return resolve_file_conflict(core_, ctx, link_, path, local, sha256, remote, stop_);
  }
  FileStepDone move_to_trash(FilesPassContext& ctx, const std::string& path) override {
    return trash_project_file(core_, ctx, path);
  }
  Result<bool, FileStepError> remote_holds(FilesPassContext& ctx, const std::string& path,
                                           const api::RemoteFile& remote, const std::string& sha256) override {
    return remote_file_holds(core_, ctx, link_, path, remote, sha256, stop_);
  }

 private:
  app::Core& core_;
  const store::SyncLink& link_;
  std::stop_token stop_;
};

// The files stage of a pass, with the real steps.
class ProjectFilesStage final : public FilesStage {
 public:
  StageResult<sync::FilesReport> sync_project_files(app::Core& core, const store::SyncLink& link,
                                                    std::stop_token stop) override;
};

}  // namespace mo::engine
