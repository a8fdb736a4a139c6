#include "core/engine/files_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/api/client.h"
#include "core/api/multipart.h"
#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/sync/mirror_fs.h"
#include "core/sync/names.h"
#include "core/sync/scan.h"

namespace mo::engine {

namespace fs = std::filesystem;
using api::RemoteFile;
using sync::LocalFile;
using sync::SkipWhy;

namespace {

constexpr int kTempNameAttempts = 16;
// How a conflict copy's tag begins: "{stem} (conflict {device} {date}){ext}".
constexpr std::string_view kConflictTagStart = " (conflict ";

int64_t clamp_i64(uint64_t v) {
  return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
}

FileStepStop skip(FilesPassContext& ctx, const std::string& path, SkipWhy why) {
  record_skipped_file(path, ctx, std::move(why));
  return false;
}

// The joined path of a relative path the pass hands over; "unsafe path" for
// anything that would not be a plain path of its own inside the root.
Result<fs::path, FileStepError> joined_path(const FilesPassContext& ctx, const std::string& path) {
  if (!sync::is_plain_project_path(path)) return fail(FileStepError::message("unsafe path"));
  auto joined = sync::join_under_root(ctx.root, path);
  if (!joined) return fail(FileStepError::message("unsafe path"));
  return *joined;
}

// The whole file, opened without following a link planted at its name.
Result<std::string, std::string> read_whole_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(errno_text(EINVAL));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Keeps only the status: the storage's reply body is not read.
class StatusSink final : public api::BodySink {
 public:
  bool on_head(const api::HttpResponseHead& head) override {
    status = head.status;
    return false;
  }
  bool on_data(std::string_view) override { return false; }
  uint16_t status = 0;
};

// Posts the form to the presigned address; the text of a failure never
// holds the address.
Result<Unit, api::FetchError> post_form(api::Fetcher& fetcher, const std::string& url,
                                        const std::string& boundary, std::string body,
                                        std::stop_token stop) {
  auto target = fetcher.parse_fetchable_url(url);
  if (!target) return fail(api::FetchError::not_fetchable());
  auto guard = fetcher.transfer_lock().lock(stop);
  if (!guard) return fail(api::FetchError::network("cancelled"));
  if (!fetcher.wait_host_interval(target->host_key, stop)) return fail(api::FetchError::network("cancelled"));
  api::HttpRequest req;
  req.method = "POST";
  req.url = target->url.to_string();
  req.headers.emplace_back("User-Agent", fetcher.settings().user_agent);
  req.headers.emplace_back("Content-Type", api::multipart_content_type(boundary));
  req.body = std::move(body);
  req.connect_timeout = fetcher.settings().timeout;
  req.read_timeout = fetcher.settings().timeout;
  req.allow_http = fetcher.settings().allow_plain_http;
  StatusSink sink;
  auto sent = fetcher.transport().perform(req, sink, stop);
  if (sink.status == 0) {
    if (!sent) return fail(api::FetchError::network(sent.error().message));
    return fail(api::FetchError::network("no reply"));
  }
  if (sink.status < 200 || sink.status > 299) return fail(api::FetchError::http(sink.status));
  return Unit{};
}

// A fresh ".mo-download-XXXXXXXX" in `folder`, made with O_EXCL so no other
// file (or link) can be under that name, and its ".part" reserved the same way.
Result<fs::path, std::string> make_download_temp(const fs::path& folder) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path temp = folder / (std::string(kDownloadTempPrefix) + crypto::random_hex(4));
    Fd t(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!t) {
      if (errno == EEXIST) continue;
      return fail(errno_text(errno));
    }
    fs::path part = api::part_file_path(temp);
    Fd p(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!p) {
      int err = errno;
      remove_quietly(temp);
      if (err == EEXIST) continue;
      return fail(errno_text(err));
    }
    return temp;
  }
  return fail(errno_text(EEXIST));
}

int rename_into_free_name(const fs::path& from, const fs::path& to) {
  return sync::rename_noreplace(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

// What the walk would say of the file now: none when it is gone or unreadable.
std::optional<LocalFile> local_file_now(const fs::path& p) {
  struct stat st;
  int64_t born = 0;
  if (!sync::stat_with_birth(AT_FDCWD, p.c_str(), st, born) || !S_ISREG(st.st_mode)) return std::nullopt;
  return LocalFile{static_cast<uint64_t>(st.st_size), sync::file_time_nanos(st.st_mtim), sync::identity_of(st, born)};
}

bool tell_placed(FilesPassContext& ctx, const std::string& path, const sync::FileIdentity& who) {
  return !ctx.placed || ctx.placed(path, who);
}

constexpr std::string_view kPlacedNotNoted = "the sync records cannot be written";

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

// Whether a conflict copy of the file named `parts` (as the conflict step
// names them, in any computer's name and on any day) in `folder` already
// holds the bytes of this size and hash.
bool has_conflict_copy(const fs::path& folder, const std::vector<std::string>& names,
                       const text::NameParts& parts, uint64_t size, const std::string& sha256) {
  for (const std::string& n : names) {
    if (!sync::is_tagged_name_of(n, parts.stem, kConflictTagStart, parts.ext)) continue;
    struct stat st;
    const fs::path p = folder / n;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size)
      continue;
    if (auto hex = crypto::sha256_file_hex(p.string()); hex && *hex == sha256) return true;
  }
  return false;
}

// What a download found at its target against what the pass saw there.
enum class Placed { Done, Changed, Failed };

// Puts the download in place of the file the pass saw at its target, unless
// that file changed since (a save the user made meanwhile): it then stays.
Placed replace_seen_file(const DownloadedFile& dl, const LocalFile& seen, int& err) {
  std::optional<LocalFile> now = local_file_now(dl.target_path);
  if (!now || *now != seen) return Placed::Changed;
  if (::rename(dl.temp_path.c_str(), dl.target_path.c_str()) == 0) return Placed::Done;
  err = errno;
  return Placed::Failed;
}

}  // namespace

// ---------------------------------------------------------------- upload

namespace {

// The upload; `posted` turns true once the storage has been sent the file,
// from when the service may hold this version whatever the outcome says.
FileStepStop upload_file(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                         const std::string& path, const LocalFile& local,
                         const std::optional<RemoteFile>& remote, std::stop_token stop, bool& posted) {
  const uint64_t max_file = ctx.max_file_bytes > 0 ? static_cast<uint64_t>(ctx.max_file_bytes) : 0;
  if (max_file != 0 && local.size > max_file) return skip(ctx, path, SkipWhy::too_large(local.size, max_file));
  const int64_t old = remote ? std::max<int64_t>(remote->size, 0) : 0;
  const int64_t used_without_old = std::max<int64_t>(text::sat_sub(ctx.used_bytes, old), 0);
  if (ctx.max_bytes > 0 && text::sat_add(used_without_old, clamp_i64(local.size)) > ctx.max_bytes)
    return skip(ctx, path, SkipWhy::project_full());
  if (!remote && ctx.max_files > 0 && text::sat_add(ctx.file_count, int64_t{1}) > ctx.max_files)
    return skip(ctx, path, SkipWhy::project_full());

  MO_TRY_ASSIGN(fs::path file, joined_path(ctx, path));
  auto bytes = read_whole_file(file);
  if (!bytes) return fail(FileStepError::message(std::move(bytes.error())));
  const uint64_t count = bytes->size();
  if (max_file != 0 && count > max_file) return skip(ctx, path, SkipWhy::too_large(count, max_file));
  const std::string sha256 = crypto::sha256_hex(*bytes);

  api::ApiRequest req;
  req.method = api::HttpMethod::Post;
  req.path = fmt::format("/projects/{}/files/upload-url", link.project_id);
  json::OrderedJson body = json::OrderedJson::object();
  body["path"] = path;
  body["size"] = count;
  req.with_json(body);
  req.max_body_bytes = api::kFilesCallMaxBody;
  auto resp = api::api_send(*core.api, req, stop);
  if (!resp) return fail(FileStepError::from_api(resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    api::FilesError e = api::files_error_from_status(resp->status, resp->body);
    using K = api::FilesError::Kind;
    switch (e.kind) {
      case K::NotInPlan:
        ctx.unavailable = sync::FilesUnavailableReason::NotInPlan;
        return true;
      case K::NotInThisEnvironment:
        ctx.unavailable = sync::FilesUnavailableReason::NotInThisEnvironment;
        return true;
      case K::Api:
        return fail(FileStepError::from_api(e.api));
      case K::OverLimit:
      case K::Refused:
        return skip(ctx, path, SkipWhy::refused(e.detail));
      default:
        return fail(FileStepError::message(api::display_files_error(e)));
    }
  }
  auto upload = api::deserialize_file_upload(resp->body);
  if (!upload) return fail(FileStepError::message(api::ApiError::unexpected(req.path, upload.error().display()).display()));

  api::FormFields fields(upload->fields.begin(), upload->fields.end());  // the map keeps name order
  const size_t slash = path.rfind('/');
  const std::string file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string boundary = api::new_multipart_boundary(fields, *bytes);
  std::string form = api::build_multipart_body(boundary, fields, file_name, *bytes);
  bytes->clear();
  bytes->shrink_to_fit();
  posted = true;
  auto sent = post_form(*core.fetcher, upload->url, boundary, std::move(form), stop);
  if (!sent) return skip(ctx, path, SkipWhy::refused("the upload failed: " + sent.error().display()));
  test_hook(kHookFileUploadPosted);

  ctx.used_bytes = text::sat_add(used_without_old, clamp_i64(count));
  if (!remote) ctx.file_count = text::sat_add(ctx.file_count, int64_t{1});
  auto w = store::upsert_sync_entry(*core.store, *core.clock, link.id, file_entry_key(path),
                                    clamp_i64(local.size), local.mtime, sha256, std::nullopt, "synced");
  if (!w) return fail(FileStepError::message(std::move(w.error())));
  ctx.report.uploaded.push_back(path);
  ctx.pending_versions.push_back(path);
  return false;
}

}  // namespace

FileStepStop upload_project_file(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                                 const std::string& path, const LocalFile& local,
                                 const std::optional<RemoteFile>& remote, std::stop_token stop) {
  bool posted = false;
  return upload_file(core, ctx, link, path, local, remote, std::move(stop), posted);
}

// ---------------------------------------------------------------- download

Result<std::optional<DownloadedFile>, FileStepError> download_project_file(
    app::Core& core, FilesPassContext& ctx, const store::SyncLink& link, const std::string& path,
    int64_t listed_size, std::stop_token stop, FetchTempAt temp_at) {
  MO_TRY_ASSIGN(fs::path target, joined_path(ctx, path));

  api::ApiRequest req;
  req.method = api::HttpMethod::Get;
  req.path = fmt::format("/projects/{}/files/download-url", link.project_id);
  req.query = {{"path", path}};
  req.max_body_bytes = api::kFilesCallMaxBody;
  auto resp = api::api_send(*core.api, req, stop);
  if (!resp) return fail(FileStepError::from_api(resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    api::FilesError e = api::files_error_from_status(resp->status, resp->body);
    if (e.kind == api::FilesError::Kind::FileNotFound) return std::optional<DownloadedFile>();
    if (e.kind == api::FilesError::Kind::Api) return fail(FileStepError::from_api(e.api));
    return fail(FileStepError::message(api::display_files_error(e)));
  }
  auto address = api::deserialize_url(resp->body);
  if (!address) return fail(FileStepError::message(api::ApiError::unexpected(req.path, address.error().display()).display()));

  const fs::path folder = temp_at == FetchTempAt::FilesRoot ? ctx.root : target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(FileStepError::message(ec.message()));
  std::optional<uint64_t> cap;
  if (ctx.max_file_bytes > 0) cap = static_cast<uint64_t>(ctx.max_file_bytes);
  auto download_failed = [](const api::FetchError& e) {
    return fail(FileStepError::message("the download failed: " + e.display()));
  };
  auto temp = make_download_temp(folder);
  if (!temp) return fail(FileStepError::message(std::move(temp.error())));
  auto fetched = core.fetcher->fetch_to_file(address->url, *temp, std::nullopt, cap, stop);
  if (!fetched || fetched->not_modified) {
    remove_quietly(api::part_file_path(*temp));
    remove_quietly(*temp);
    if (!fetched) return download_failed(fetched.error());
    return std::optional<DownloadedFile>();
  }
  // A body whose end the reply did not mark (neither a length it matched,
  // nor chunks up to the last one, nor the clean end of a stream on a
  // connection that negotiated HTTP/2) ended where its connection closed,
  // and a cut connection ends it the same way, at the same byte every time
  // if a gateway cuts there: it is never taken for the file. Nor is one
  // that differs from the size the listing gave (a listing without a size
  // reads 0).
  std::optional<std::string> refused;
  if (!fetched->end_known)
    refused = std::string(kEndNotMarked);
  else if (listed_size > 0 && fetched->bytes != static_cast<uint64_t>(listed_size))
    refused = fmt::format("{} bytes arrived where the list gave {}", fetched->bytes, listed_size);
  if (refused) {
    remove_quietly(*temp);
    return download_failed(api::FetchError::network(std::move(*refused)));
  }
  return std::optional(DownloadedFile{*temp, target, fetched->bytes, fetched->sha256});
}

Result<bool, FileStepError> remote_file_holds(app::Core& core, FilesPassContext& ctx,
                                              const store::SyncLink& link, const std::string& path,
                                              const RemoteFile& remote, const std::string& sha256,
                                              std::stop_token stop) {
  MO_TRY_ASSIGN(std::optional<DownloadedFile> fetched,
                download_project_file(core, ctx, link, path, remote.size, stop, FetchTempAt::FilesRoot));
  if (!fetched) return false;
  remove_quietly(fetched->temp_path);
  return fetched->sha256 == sha256;
}

namespace {

// Whether the service is shown to hold still the version `remote` of `path`
// whose bytes hash to `sha256`: a fresh listing gives it with the same size
// and time; without a time to go by (one size stands for every version of
// that size) only its content tells. When that cannot be shown, it does not.
bool service_still_holds(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                         const std::string& path, const RemoteFile& remote, const std::string& sha256,
                         std::stop_token stop) {
  auto listing = api::list_project_files(*core.api, link.project_id, stop);
  if (!listing) return false;
  const RemoteFile* now = nullptr;
  for (const RemoteFile& f : listing->files)
    if (f.path == path) now = &f;
  if (!now || remote_file_version(*now) != remote_file_version(remote)) return false;
  if (remote_version_has_time(remote)) return true;
  auto holds = remote_file_holds(core, ctx, link, path, *now, sha256, stop);
  return holds && *holds;
}

}  // namespace

Result<Unit, std::string> record_downloaded_entry(app::Core& core, int64_t link_id,
                                                  const std::string& path, const DownloadedFile& file,
                                                  const RemoteFile& remote) {
  struct stat st;
  int64_t born = 0;
  if (!sync::stat_with_birth(AT_FDCWD, file.target_path.c_str(), st, born)) return fail(errno_text(errno));
  return store::upsert_sync_entry(*core.store, *core.clock, link_id, file_entry_key(path),
                                  static_cast<int64_t>(st.st_size), sync::file_time_nanos(st.st_mtim),
                                  file.sha256, remote_file_version(remote), "synced");
}

FileStepDone download_into_place(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                                 const std::string& path, const RemoteFile& remote,
                                 const std::optional<LocalFile>& expected, std::stop_token stop) {
  MO_TRY_ASSIGN(std::optional<DownloadedFile> fetched, download_project_file(core, ctx, link, path, remote.size, stop));
  if (!fetched) return Unit{};
  const DownloadedFile& dl = *fetched;
  auto changed_meanwhile = [&]() -> FileStepDone {
    remove_quietly(dl.temp_path);
    record_skipped_file(path, ctx, SkipWhy::refused(std::string(kChangedWhileSyncing)));
    return Unit{};
  };

  int err = 0;
  if (expected) {
    // The user may have edited the file since the walk: theirs stays.
    if (replace_seen_file(dl, *expected, err) == Placed::Changed) return changed_meanwhile();
  } else {
    // A file that appeared where none was expected is the user's: kept.
    err = rename_into_free_name(dl.temp_path, dl.target_path);
    if (err == EEXIST) return changed_meanwhile();
  }
  if (err != 0) {
    remove_quietly(dl.temp_path);
    return fail(FileStepError::message(errno_text(err)));
  }
  test_hook(kHookFileDownloadPlaced);
  auto w = record_downloaded_entry(core, link.id, path, dl, remote);
  if (!w) return fail(FileStepError::message(std::move(w.error())));
  ctx.report.downloaded.push_back(path);
  return Unit{};
}

// ---------------------------------------------------------------- conflicts

FileStepStop resolve_file_conflict(app::Core& core, FilesPassContext& ctx, const store::SyncLink& link,
                                   const std::string& path, const LocalFile& local,
                                   const std::string& local_sha256, const RemoteFile& remote,
                                   std::stop_token stop) {
  MO_TRY_ASSIGN(std::optional<DownloadedFile> fetched, download_project_file(core, ctx, link, path, remote.size, stop));
  if (!fetched) return false;
  const DownloadedFile& dl = *fetched;

  if (dl.sha256 == local_sha256) {
    remove_quietly(dl.temp_path);
    auto w = store::upsert_sync_entry(*core.store, *core.clock, link.id, file_entry_key(path),
                                      clamp_i64(local.size), local.mtime, local_sha256,
                                      remote_file_version(remote), "synced");
    if (!w) return fail(FileStepError::message(std::move(w.error())));
    ctx.report.unchanged = text::sat_add(ctx.report.unchanged, uint64_t{1});
    return false;
  }

  const fs::path folder = dl.target_path.has_parent_path() ? dl.target_path.parent_path() : ctx.root;
  std::string name = dl.target_path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) name = "file";
  const text::NameParts parts = sync::split_name_extension(name);
  const size_t slash = path.rfind('/');
  const std::string folder_part = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::vector<std::string> names = list_folder_names(folder);
  sync::NameKeySet taken = sync::name_key_set(names);
  // A name a file of the service holds is taken as well, though nothing is
  // here under it (its download failed this pass, or its file here is held
  // where the walk does not look): the copy, uploaded under it, would
  // replace that file's only version there.
  for (auto it = ctx.listed.lower_bound(folder_part); it != ctx.listed.end() && it->starts_with(folder_part); ++it)
    if (it->find('/', folder_part.size()) == std::string::npos)
      taken.insert(sync::name_key(std::string_view(*it).substr(folder_part.size())));
  const std::string copy_name = sync::unique_tagged_name(
      taken, parts.stem,
      fmt::format("{}{} {})", kConflictTagStart, core.sync->device_name, sync::date_text(core.clock->unix_now())),
      parts.ext);
  const std::string kept_as = folder_part + copy_name;
  const fs::path copy = folder / copy_name;

  const int64_t local_secs = local.mtime / 1'000'000'000;
  const std::optional<int64_t> remote_secs = remote_modified_secs(remote);
  const bool remote_wins = remote_secs && local_secs <= *remote_secs;
  // The version that moves aside may have been kept as a copy by an
  // earlier pass already (one whose upload's outcome was not known): it
  // gets no second copy.
  const bool copied_before =
      remote_wins ? has_conflict_copy(folder, names, parts, local.size, local_sha256)
                  : has_conflict_copy(folder, names, parts, dl.size, dl.sha256);
  auto failed = [&](int err) -> FileStepStop {
    remove_quietly(dl.temp_path);
    return fail(FileStepError::message(errno_text(err)));
  };
  if (remote_wins) {
    // The service's version keeps the path; this one moves aside.
    if (copied_before) {
      // A copy holds the bytes the pass saw here; a save made since is in
      // no copy, and stays.
      int err = 0;
      switch (replace_seen_file(dl, local, err)) {
        case Placed::Done: break;
        case Placed::Changed:
          remove_quietly(dl.temp_path);
          return skip(ctx, path, SkipWhy::refused(std::string(kChangedWhileSyncing)));
        case Placed::Failed: return failed(err);
      }
    } else {
      if (int err = rename_into_free_name(dl.target_path, copy); err != 0) return failed(err);
      test_hook(kHookFileConflictMovedAside);
      if (int err = rename_into_free_name(dl.temp_path, dl.target_path); err != 0) return failed(err);
    }
    auto w = record_downloaded_entry(core, link.id, path, dl, remote);
    if (!w) return fail(FileStepError::message(std::move(w.error())));
    ctx.report.downloaded.push_back(path);
    if (copied_before) return false;
  } else {
    // This version keeps the path; the service's is saved as the copy.
    if (copied_before) {
      remove_quietly(dl.temp_path);
      return upload_project_file(core, ctx, link, path, local, remote, stop);
    }
    if (int err = rename_into_free_name(dl.temp_path, copy); err != 0) return failed(err);
    test_hook(kHookFileConflictMovedAside);
    const size_t uploaded_before = ctx.report.uploaded.size();
    bool posted = false;
    FileStepStop uploaded = upload_file(core, ctx, link, path, local, remote, stop, posted);
    // Before the storage is sent the file (an error, a stop, a limit or a
    // refusal), the service holds its version still: no conflict, and the
    // copy goes.
    if (!posted) {
      remove_quietly(copy);
      return uploaded;
    }
    if (!uploaded) {
      // The storage took this version, then its record could not be
      // written: the copy is the only one of the service's old version.
      ctx.report.conflicts.push_back(sync::Conflict{path, kept_as});
      return uploaded;
    }
    if (ctx.report.uploaded.size() == uploaded_before) {
      // The post got no answer that counts as done: the storage may have
      // taken it all the same. The copy goes only when the service is shown
      // to hold its version still (else a copy kept here would be made at
      // every pass), and otherwise stays, as in any other conflict.
      if (service_still_holds(core, ctx, link, path, remote, dl.sha256, stop)) {
        remove_quietly(copy);
        return uploaded;
      }
    }
  }
  ctx.report.conflicts.push_back(sync::Conflict{path, kept_as});
  std::optional<LocalFile> copy_file = local_file_now(copy);
  if (!copy_file) return false;
  // Not noted, it is uploaded by a later pass as a file of its own.
  if (!tell_placed(ctx, kept_as, copy_file->who)) return fail(FileStepError::message(std::string(kPlacedNotNoted)));
  return upload_project_file(core, ctx, link, kept_as, *copy_file, std::nullopt, stop);
}

// ---------------------------------------------------------------- helpers

std::vector<std::string> list_folder_names(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  return sync::folder_names_at(dir.get());
}

std::optional<int64_t> parse_rfc3339_secs(std::string_view s) {
  // YYYY-MM-DD(T|t| )hh:mm:ss(.frac)?(Z|z|(+|-)hh:mm)
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return std::nullopt;
  const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t local = days_from_civil(year, month, day) * 86'400 + hour * 3600 + minute * 60 + second;
  return local - offset;
}

std::optional<int64_t> remote_modified_secs(const RemoteFile& file) {
  if (!file.last_modified) return std::nullopt;
  return parse_rfc3339_secs(*file.last_modified);
}

StageResult<sync::FilesReport> ProjectFilesStage::sync_project_files(app::Core& core,
                                                                     const store::SyncLink& link,
                                                                     std::stop_token stop) {
  ProjectFileSteps steps(core, link, stop);
  return engine::sync_project_files(core, link, steps, stop);
}

}  // namespace mo::engine
