#include "core/engine/files_pass.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <system_error>

#include "core/api/client.h"
#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/sqlite.h"
#include "core/base/text.h"
#include "core/store/kv.h"
#include "core/sync/files_records.h"
#include "core/sync/known_files.h"
#include "core/sync/names.h"
#include "core/sync/scan.h"

namespace mo::engine {

namespace fs = std::filesystem;
using api::RemoteFile;
using sync::FilesReport;
using sync::LocalFile;
using sync::SkipWhy;

std::string file_entry_key(std::string_view path) {
  return fmt::format("{}{}", kFileEntryPrefix, path);
}

FileStepError FileStepError::from_api(const api::ApiError& e) {
  using K = api::ApiError::Kind;
  if (e.kind == K::SignedOut || e.kind == K::NoCredentials) return signed_out();
  return message(e.display());
}

std::string remote_file_version(const RemoteFile& file) {
  return fmt::format("{}|{}", file.size, file.last_modified.value_or(""));
}

bool remote_version_has_time(const RemoteFile& file) {
  return file.last_modified && !file.last_modified->empty();
}

std::string held_back_text(std::string_view place, std::string_view file) {
  if (place.empty()) return std::string(kHeldInFilesFolder);
  if (file.empty()) return fmt::format("kept on the service: it may be in {}, which cannot be synced", place);
  if (file == place) return fmt::format("kept on the service: it may be {}, which cannot be synced", place);
  return fmt::format("kept on the service: it may be {}, in {}, which cannot be synced", file, place);
}

void record_skipped_file(std::string_view path, FilesPassContext& ctx, SkipWhy why) {
  ctx.report.skipped.push_back(sync::SkippedFile{std::string(path), std::move(why)});
}

FileStepDone trash_project_file(app::Core& core, FilesPassContext& ctx, const std::string& path) {
  auto moved = sync::move_to_trash(ctx.root, path, core.clock->unix_now());
  if (!moved) return fail(FileStepError::message(std::move(moved.error())));
  ctx.report.trashed.push_back(path);
  return Unit{};
}

namespace {

constexpr std::string_view kListChangedMessage =
    "the project's files were changing while the list was read; they will be checked again at the "
    "next sync";

StageError listing_error(const api::FilesError& e) {
  if (e.kind == api::FilesError::Kind::ListChanged) return StageError::failed(std::string(kListChangedMessage));
  if (e.kind == api::FilesError::Kind::Api) return StageError::from_api(e.api);
  return StageError::failed(api::display_files_error(e));
}

std::optional<sync::FilesUnavailableReason> unavailable_reason(const api::FilesError& e) {
  if (e.kind == api::FilesError::Kind::NotInThisEnvironment)
    return sync::FilesUnavailableReason::NotInThisEnvironment;
  if (e.kind == api::FilesError::Kind::NotInPlan) return sync::FilesUnavailableReason::NotInPlan;
  return std::nullopt;
}

// A listed path that must take no part: a hidden part, a name scans leave
// out (Office locks, partial downloads) or a ".proposed" file. The walk never
// lists such files, so syncing them would download them on one pass and
// delete them on the service on the next.
bool is_left_out_remote(std::string_view path) {
  if (sync::is_ignored_project_path(path)) return true;
  for (std::string_view part : text::split_any(path, "/"))
    if (sync::is_ignored_name(part)) return true;
  return false;
}

class FilesPass {
 public:
  FilesPass(app::Core& core, const store::SyncLink& link, FileSteps& steps, std::stop_token stop)
      : core_(core), db_(*core.store), link_(link), steps_(steps), stop_(std::move(stop)) {}

  StageResult<FilesReport> run();

 private:
  FileStepStop visit(const std::string& path, const std::optional<LocalFile>& local,
                     const std::optional<RemoteFile>& remote,
                     const std::optional<store::SyncEntry>& entry);
  FileStepStop delete_remote(const std::string& path, const RemoteFile& remote);
  void weigh_missing(const sync::FilesScan& scan, const std::map<std::string, RemoteFile>& remote,
                     const std::map<std::string, store::SyncEntry>& by_path);
  StageResult<Unit> read_back_versions();
  FilesReport unavailable(sync::FilesUnavailableReason reason) {
    return sync::mark_files_unavailable(db_, *core_.clock, link_.id, reason);
  }
  void progress(uint64_t done, uint64_t total) {
    app::publish_link_status(*core_.sync, link_.id,
                             sync::LinkStatus::syncing(sync::SyncStage::Files, done, total));
  }

  app::Core& core_;
  store::LibraryStore& db_;
  const store::SyncLink& link_;
  FileSteps& steps_;
  std::stop_token stop_;
  FilesPassContext ctx_;
  bool files_folder_was_missing_ = false;
  // Known files missing here that a place the walk left out may hold, to
  // the report's words for it: their deletion is held back, in the open.
  std::map<std::string, std::string> held_;
  // Who the files are, and when a walk last saw each one missing (one
  // record, read and written here only).
  std::optional<sync::KnownFilesRecord> known_;
};

// A file gone from here whose copy the service still has may only have
// been moved where the walk does not sync: its deletion waits while a place
// the walk left out may hold it, and only then.
void FilesPass::weigh_missing(const sync::FilesScan& scan, const std::map<std::string, RemoteFile>& remote,
                              const std::map<std::string, store::SyncEntry>& by_path) {
  std::vector<sync::MissingFile> missing;
  for (const auto& [p, e] : by_path) {
    if (scan.files.contains(p) || !remote.contains(p)) continue;
    const sync::KnownFile* k = known_->file(p);
    sync::MissingFile m{p, e.sha256 ? std::string_view(*e.sha256) : std::string_view(),
                        static_cast<uint64_t>(std::max<int64_t>(e.size, 0)), e.mtime, false, {}, {}, false, {}};
    if (k && k->who.ino != 0) m.who = k->who;
    if (k) m.seen_at = k->seen_at;
    if (k) m.found_at = k->found_at;
    // Nothing tells when it was last seen: a file of its name may be it.
    m.by_name = !m.seen_at;
    missing.push_back(m);
  }
  const auto holders = sync::what_holds(ctx_.root.string(), scan.places, missing, sync::files_entry_takes_part);
  for (size_t i = 0; i < missing.size(); ++i) {
    if (!holders[i]) continue;
    if (holders[i]->file && holders[i]->by_bytes && (!missing[i].who || !missing[i].seen_at))
      known_->learn(missing[i].path, holders[i]->file->who);
    if (holders[i]->file) known_->found_at(missing[i].path, holders[i]->file->raw);
    const sync::HiddenPlace& place = scan.places[holders[i]->place];
    std::string file;
    if (holders[i]->file) file = text::to_valid_utf8(holders[i]->file->raw);
    held_.emplace(std::string(missing[i].path), held_back_text(place.shown, file));
  }
}

StageResult<FilesReport> FilesPass::run() {
  progress(0, 0);
  const std::string unavail_key = sync::files_unavailable_key(link_.id);
  const std::string report_key = sync::files_report_key(link_.id);
  const int64_t recheck = core_.sync->settings.files_recheck_secs;

  if (auto record = sync::load_files_unavailable(db_, unavail_key);
      record && sync::files_unavailable_is_recent(record->recorded_at, core_.clock->unix_now(), recheck)) {
    FilesReport report = FilesReport::unavailable(record->reason);
    sync::save_files_report(db_, report_key, report);
    return report;
  }

  auto listing = api::list_project_files(*core_.api, link_.project_id, stop_);
  if (!listing) {
    if (auto reason = unavailable_reason(listing.error())) return unavailable(*reason);
    return fail(listing_error(listing.error()));
  }
  if (!listing->enabled) return unavailable(sync::FilesUnavailableReason::NotInThisEnvironment);
  if (!listing->is_member) return unavailable(sync::FilesUnavailableReason::NotInPlan);
  (void)store::kv_delete(db_, unavail_key);

  // Only "Files" is made: a linked folder that is gone (an unmounted drive)
  // must not be created again empty, or every file would look deleted here.
  const fs::path linked(link_.folder);
  std::error_code ec;
  if (!fs::is_directory(linked, ec)) {
    return fail(StageError::failed(
        fmt::format("{} cannot be used: {}", link_.folder, errno_text(ec ? ec.value() : ENOTDIR))));
  }
  const fs::path files_dir = linked / sync::kFilesFolderName;
  struct stat st;
  files_folder_was_missing_ = ::stat(files_dir.c_str(), &st) != 0;
  if (::mkdir(files_dir.c_str(), 0777) != 0 && errno != EEXIST)
    return fail(StageError::failed(errno_text(errno)));
  auto root = sync::join_under_root(linked, sync::kFilesFolderName);
  if (!root) {
    return fail(StageError::failed(
        fmt::format("{} cannot be used: {}", sync::kFilesFolderName, root.error().display())));
  }

  // Read before the walk: a file the user puts anywhere after it was seen
  // is stamped no earlier, by whatever clock its file system keeps.
  const sync::WalkClock clock = sync::read_walk_clock(*root);
  sync::FilesScan scan = sync::scan_files_folder_blocking(*root, core_.sync->settings.files_max_local_files,
                                                          core_.sync->settings.files_max_path_bytes);

  // A killed run's temporary files: exactly those names, nothing else.
  for (const std::string& rel : scan.leftovers) ::unlink((*root / rel).c_str());

  ctx_.root = *root;
  ctx_.report.skipped = std::move(scan.skipped);
  ctx_.unseen_prefixes = scan.unseen_prefixes;
  ctx_.max_file_bytes = listing->max_file_bytes < 1 ? kDefaultMaxFileBytes : listing->max_file_bytes;
  ctx_.max_bytes = std::max<int64_t>(listing->max_bytes, 0);
  ctx_.max_files = std::max<int64_t>(listing->max_files, 0);
  ctx_.used_bytes = std::max<int64_t>(listing->used_bytes, 0);
  ctx_.file_count = static_cast<int64_t>(listing->files.size());

  std::map<std::string, RemoteFile> remote;
  std::set<std::string> walk_skipped;
  for (const sync::SkippedFile& s : ctx_.report.skipped) walk_skipped.insert(s.path);
  for (RemoteFile& f : listing->files) {
    if (is_left_out_remote(f.path)) continue;
    if (!sync::is_plain_project_path(f.path)) {
      record_skipped_file(f.path, ctx_, SkipWhy::unsafe_path());
      continue;
    }
    // A folder on the way that cannot be looked at (no right to it, a mount
    // that is gone) makes the path unreadable here, not unsafe.
    if (auto joined = sync::join_under_root(ctx_.root, f.path); !joined) {
      const bool unreadable = joined.error().kind == sync::SafePathError::Kind::RootUnreadable;
      if (!unreadable || !walk_skipped.contains(f.path))
        record_skipped_file(f.path, ctx_, unreadable ? SkipWhy::unreadable() : SkipWhy::unsafe_path());
      continue;
    }
    ctx_.listed.insert(f.path);
    std::string key = f.path;
    remote.insert_or_assign(std::move(key), std::move(f));
  }

  auto entries = store::list_sync_entries(db_, link_.id);
  if (!entries) return fail(StageError::failed(entries.error().display()));
  std::map<std::string, store::SyncEntry> by_path;
  for (store::SyncEntry& e : *entries) {
    std::string_view key = e.rel_path;
    if (!key.starts_with(kFileEntryPrefix)) continue;
    std::string path(key.substr(kFileEntryPrefix.size()));
    by_path.insert_or_assign(std::move(path), std::move(e));
  }

  // Who each file is and when each missing one was last seen, written
  // before any step runs: a file synced by this pass is known by it even if
  // the pass ends early. No step runs when that cannot be read or written:
  // a file synced then would not be known.
  known_.emplace(db_, link_.id, scan.files);
  if (auto read = known_->load(); !read) return fail(StageError::failed(std::move(read.error())));
  {
    std::vector<std::string_view> known_paths;
    known_paths.reserve(by_path.size());
    for (const auto& [p, _] : by_path) known_paths.push_back(p);
    known_->take_walk(clock, known_paths);
  }
  if (!files_folder_was_missing_) weigh_missing(scan, remote, by_path);
  if (auto kept = known_->save(); !kept) return fail(StageError::failed(std::move(kept.error())));
  ctx_.placed = [this](const std::string& path, const sync::FileIdentity& who) { return known_->note_placed(path, who); };

  std::set<std::string> paths;  // std::string compares bytes
  for (const auto& [p, _] : scan.files) paths.insert(p);
  for (const auto& [p, _] : remote) paths.insert(p);
  for (const auto& [p, _] : by_path) paths.insert(p);
  // What the walk or the listing left out is left alone; a name's lossy
  // text names no file of that text, which is synced like any.
  std::map<std::string_view, size_t> left_out;
  for (const sync::SkippedFile& s : ctx_.report.skipped) ++left_out[s.path];
  for (const auto& [p, n] : left_out) {
    auto lossy = scan.lossy_named.find(std::string(p));
    if (lossy == scan.lossy_named.end() || n > lossy->second) paths.erase(std::string(p));
  }

  const uint64_t total = paths.size();
  uint64_t index = 0;
  for (const std::string& path : paths) {
    if (stop_.stop_requested()) return fail(StageError::stopped());
    if (index % 10 == 0) progress(index, total);
    ++index;
    auto find = [&](auto& map) {
      auto it = map.find(path);
      return it == map.end() ? std::nullopt : std::optional(it->second);
    };
    FileStepStop answer = visit(path, find(scan.files), find(remote), find(by_path));
    if (!answer) {
      if (answer.error().kind == FileStepError::Kind::SignedOut) return fail(StageError::signed_out());
      record_skipped_file(path, ctx_, SkipWhy::refused(std::move(answer.error().text)));
      continue;
    }
    if (*answer) break;
  }
  // Files already moved stay moved and entries already written stay.
  if (ctx_.unavailable) return unavailable(*ctx_.unavailable);

  MO_TRY(read_back_versions());
  sync::save_files_report(db_, report_key, ctx_.report);
  return std::move(ctx_.report);
}

FileStepStop FilesPass::visit(const std::string& path, const std::optional<LocalFile>& local,
                              const std::optional<RemoteFile>& remote,
                              const std::optional<store::SyncEntry>& entry) {
  auto joined = sync::join_under_root(ctx_.root, path);
  if (!joined || !sync::is_plain_project_path(path)) return fail(FileStepError::message("unsafe path"));
  if (!local && remote && entry && !files_folder_was_missing_)
    if (auto it = held_.find(path); it != held_.end()) {
      record_skipped_file(path, ctx_, SkipWhy::refused(it->second));
      return false;
    }

  std::string local_hash;
  if (local) {
    if (entry && entry->sha256 && entry->size == static_cast<int64_t>(local->size) &&
        entry->mtime == local->mtime) {
      local_hash = *entry->sha256;
    } else {
      auto hashed = crypto::sha256_file_hex(joined->string());
      if (!hashed) {
        record_skipped_file(path, ctx_, SkipWhy::unreadable());
        return false;
      }
      local_hash = std::move(*hashed);
    }
  }
  const std::string key = file_entry_key(path);
  const bool local_changed = local && (!entry || !entry->sha256 || *entry->sha256 != local_hash);
  bool remote_changed =
      remote && (!entry || !entry->remote_etag || *entry->remote_etag != remote_file_version(*remote));
  // A listing without a time gives every version of one size the same
  // version text: before the service's file is written over or deleted on
  // the strength of it, its bytes are held against those both sides had at
  // the last exchange.
  if (remote && entry && entry->sha256 && !remote_changed && (local_changed || !local) &&
      !remote_version_has_time(*remote)) {
    auto same = steps_.remote_holds(ctx_, path, *remote, *entry->sha256);
    if (!same) return fail(std::move(same.error()));
    remote_changed = !*same;
  }
  auto done = [](FileStepDone r) -> FileStepStop {
    if (!r) return fail(std::move(r.error()));
    return false;
  };
  auto store_failed = [](std::string text) -> FileStepStop {
    return fail(FileStepError::message(std::move(text)));
  };

  if (local && remote && entry) {
    if (local_changed && remote_changed) return steps_.resolve_conflict(ctx_, path, *local, local_hash, *remote);
    if (local_changed) return steps_.upload(ctx_, path, *local, remote);
    if (remote_changed) return done(steps_.download_into_place(ctx_, path, *remote, local));
    ctx_.report.unchanged = text::sat_add(ctx_.report.unchanged, uint64_t{1});
    if (local->mtime != entry->mtime) {
      // Touched only: remember the new time so the next pass need not hash it.
      auto w = store::upsert_sync_entry(db_, *core_.clock, link_.id, key,
                                        static_cast<int64_t>(local->size), local->mtime, local_hash,
                                        remote_file_version(*remote), "synced");
      if (!w) return store_failed(std::move(w.error()));
    }
    return false;
  }
  if (local && remote) return steps_.resolve_conflict(ctx_, path, *local, local_hash, *remote);
  if (local && entry) {
    if (local_changed) return steps_.upload(ctx_, path, *local, std::nullopt);
    MO_TRY(done(steps_.move_to_trash(ctx_, path)));
    auto d = store::delete_sync_entry(db_, link_.id, key);
    if (!d) return store_failed(d.error().display());
    return false;
  }
  if (local) return steps_.upload(ctx_, path, *local, std::nullopt);
  if (remote && entry) {
    if (files_folder_was_missing_) return done(steps_.download_into_place(ctx_, path, *remote, std::nullopt));
    if (remote_changed) return done(steps_.download_into_place(ctx_, path, *remote, std::nullopt));
    return delete_remote(path, *remote);
  }
  if (remote) return done(steps_.download_into_place(ctx_, path, *remote, std::nullopt));
  // Gone on both sides: only the entry is left.
  auto d = store::delete_sync_entry(db_, link_.id, key);
  if (!d) return store_failed(d.error().display());
  return false;
}

FileStepStop FilesPass::delete_remote(const std::string& path, const RemoteFile& remote) {
  api::ApiRequest req;
  req.method = api::HttpMethod::Delete;
  req.path = fmt::format("/projects/{}/files", link_.project_id);
  req.query = {{"path", path}};
  req.max_body_bytes = api::kFilesCallMaxBody;
  auto resp = api::api_send(*core_.api, req, stop_);
  if (!resp) {
    FileStepError e = FileStepError::from_api(resp.error());
    if (e.kind == FileStepError::Kind::SignedOut) return fail(std::move(e));
    record_skipped_file(path, ctx_, SkipWhy::refused(std::move(e.text)));
    return false;
  }
  if ((resp->status < 200 || resp->status > 299) && resp->status != 404) {
    api::FilesError e = api::files_error_from_status(resp->status, resp->body);
    if (e.kind == api::FilesError::Kind::Api) {
      FileStepError fe = FileStepError::from_api(e.api);
      if (fe.kind == FileStepError::Kind::SignedOut) return fail(std::move(fe));
    }
    record_skipped_file(path, ctx_, SkipWhy::refused(api::display_files_error(e)));
    return false;
  }
  ctx_.report.deleted_remote.push_back(path);
  ctx_.used_bytes = std::max<int64_t>(text::sat_sub(ctx_.used_bytes, std::max<int64_t>(remote.size, 0)), 0);
  ctx_.file_count = std::max<int64_t>(text::sat_sub(ctx_.file_count, 1), 0);
  auto d = store::delete_sync_entry(db_, link_.id, file_entry_key(path));
  if (!d) return fail(FileStepError::message(d.error().display()));
  return false;
}

StageResult<Unit> FilesPass::read_back_versions() {
  if (ctx_.pending_versions.empty()) return Unit{};
  auto listing = api::list_project_files(*core_.api, link_.project_id, stop_);
  if (!listing) return Unit{};  // the entries keep no version; the next pass fetches them
  const std::set<std::string> pending(ctx_.pending_versions.begin(), ctx_.pending_versions.end());
  for (const RemoteFile& f : listing->files) {
    if (!pending.contains(f.path)) continue;
    const std::string key = file_entry_key(f.path);
    auto entry = store::get_sync_entry(db_, link_.id, key);
    if (!entry) return fail(StageError::failed(entry.error().display()));
    if (!*entry) continue;
    const store::SyncEntry& e = **entry;
    auto w = store::upsert_sync_entry(db_, *core_.clock, link_.id, key, e.size, e.mtime, e.sha256,
                                      remote_file_version(f), "synced");
    if (!w) return fail(StageError::failed(std::move(w.error())));
  }
  return Unit{};
}

}  // namespace

StageResult<FilesReport> sync_project_files(app::Core& core, const store::SyncLink& link,
                                            FileSteps& steps, std::stop_token stop) {
  FilesPass pass(core, link, steps, std::move(stop));
  return pass.run();
}

}  // namespace mo::engine
