// The project files stage of a pass: the link's "Files" folder and the
// project's Files area made to agree both ways. The pass lists the service's
// files, reads the link's "file:" entries (each file as it was at the last
// exchange) and walks the folder; from those three views it decides per path
// whether to upload, download, settle a conflict, trash a file the service
// no longer has, delete on the service a file removed here, or do nothing.
// The transfers themselves sit behind `FileSteps`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/errors.h"
#include "core/api/files.h"
#include "core/app/core.h"
#include "core/engine/report.h"
#include "core/engine/stages.h"
#include "core/store/sync_links.h"
#include "core/sync/files_report.h"
#include "core/sync/files_scan.h"

namespace mo::engine {

inline constexpr std::string_view kFileEntryPrefix = "file:";
inline constexpr int64_t kDefaultMaxFileBytes = 67'108'864;  // when the service sets no limit

// "file:" glued to the path inside the Files folder.
std::string file_entry_key(std::string_view path);

// What every per-file step of one pass shares.
struct FilesPassContext {
  std::filesystem::path root;  // the Files folder, as join_under_root gave it
  sync::FilesReport report;
  std::vector<std::string> pending_versions;  // uploaded this pass: versions read back at the end
  std::vector<std::string> unseen_prefixes;   // from the walk
  // The service's files by path, as listed: a name one of them holds is
  // taken, whether or not a file is here under it.
  std::set<std::string> listed;
  int64_t max_file_bytes = kDefaultMaxFileBytes;
  int64_t max_bytes = 0;  // 0: no limit
  int64_t max_files = 0;  // 0: no limit
  int64_t used_bytes = 0;
  int64_t file_count = 0;
  std::optional<sync::FilesUnavailableReason> unavailable;  // set by a step that met it
  // Told of a file a step put in place under a path the walk never saw it
  // at (a conflict copy: the file that was at the path, moved aside) and
  // who it is, before the entry that says it is synced is written; false:
  // it could not be noted, and the step writes no entry. May be empty. A
  // file put in place anew (a download) needs no telling: it is made after
  // the walk began, which is how it is known.
  std::function<bool(const std::string& path, const sync::FileIdentity& who)> placed;
};

// How one per-file step failed: the session is gone (the pass ends at once),
// or a message the pass records against the file before going on.
struct FileStepError {
  enum class Kind { SignedOut, Message };
  Kind kind = Kind::Message;
  std::string text;  // Message

  static FileStepError signed_out() { return {Kind::SignedOut, {}}; }
  static FileStepError message(std::string text) { return {Kind::Message, std::move(text)}; }
  // Signed out or without credentials: SignedOut; anything else its text.
  static FileStepError from_api(const api::ApiError& e);
  bool operator==(const FileStepError&) const = default;
};

// True: the step found the Files area unavailable (the reason is in the
// context) and the pass stops visiting paths.
using FileStepStop = Result<bool, FileStepError>;
using FileStepDone = Result<Unit, FileStepError>;

// The service's version of a listed file as the entries keep it: "{size}|{last_modified}".
std::string remote_file_version(const api::RemoteFile& file);
// Whether the listing gave the file a time. Without one, every version of
// one size has the same version text: only the bytes tell them apart.
bool remote_version_has_time(const api::RemoteFile& file);

// Why a file gone from the folder keeps its copy on the service: a place
// the walk left out (`place`, "" for the whole Files folder) may hold it,
// as the file found there (`file`, its path below the Files folder), when
// a look found one. The skipped list names it with this refusal.
inline constexpr std::string_view kHeldInFilesFolder =
    "kept on the service: part of the Files folder cannot be synced";
std::string held_back_text(std::string_view place, std::string_view file = {});

// Appends {path, why} to the report's skipped list.
void record_skipped_file(std::string_view path, FilesPassContext& ctx, sync::SkipWhy why);

// The per-file work the pass hands out, bound to one pass (its core, link
// and stop token). Each step records its own outcome in the context.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  // A file new or changed here; `remote` is the service's copy, if any.
  virtual FileStepStop upload(FilesPassContext& ctx, const std::string& path,
                              const sync::LocalFile& local,
                              const std::optional<api::RemoteFile>& remote) = 0;
  // A file new or changed on the service; `local` is what the walk saw at
  // the path, none when the pass expects no file there.
  virtual FileStepDone download_into_place(FilesPassContext& ctx, const std::string& path,
                                           const api::RemoteFile& remote,
                                           const std::optional<sync::LocalFile>& local) = 0;
  // A file changed on both sides (or present on both with no entry).
  virtual FileStepStop resolve_conflict(FilesPassContext& ctx, const std::string& path,
                                        const sync::LocalFile& local,
                                        const std::string& local_sha256,
                                        const api::RemoteFile& remote) = 0;
  // A file the service deleted and that is unchanged here.
  virtual FileStepDone move_to_trash(FilesPassContext& ctx, const std::string& path) = 0;
  // Whether the service's file `remote` holds the bytes hashing to `sha256`,
  // by its content fetched again.
  virtual Result<bool, FileStepError> remote_holds(FilesPassContext& ctx, const std::string& path,
                                                   const api::RemoteFile& remote,
                                                   const std::string& sha256) = 0;
};

// The trash step on its own: sync::move_to_trash with the core's clock,
// the path then listed in the report's trashed list.
FileStepDone trash_project_file(app::Core& core, FilesPassContext& ctx, const std::string& path);

// One files pass over the link. SignedOut when the service no longer takes
// the sign-in; Failed with a text when the listing, the folder or the store
// fails (the previous stored report then stays). The unavailable report
// when the project's Files area is off or outside the plan.
StageResult<sync::FilesReport> sync_project_files(app::Core& core, const store::SyncLink& link,
                                                  FileSteps& steps, std::stop_token stop = {});

}  // namespace mo::engine
