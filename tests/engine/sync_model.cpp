#include "engine/sync_model.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "app/core_fixture.h"
#include "core/api/curl_transport.h"
#include "core/base/crypto.h"
#include "core/base/sqlite.h"
#include "core/base/text.h"
#include "core/engine/engine.h"
#include "core/engine/files_pass.h"
#include "core/engine/files_transfer.h"
#include "core/engine/import_pass.h"
#include "core/engine/link_summary.h"
#include "core/engine/pass.h"
#include "core/engine/pdf_actions.h"
#include "core/engine/pdf_entries.h"
#include "core/store/kv.h"
#include "core/store/sync_links.h"
#include "core/sync/files_records.h"
#include "core/sync/file_identity.h"
#include "core/sync/files_scan.h"
#include "core/sync/names.h"
#include "support/fake_identifier.h"
#include "support/files_service.h"
#include "support/held_process.h"
#include "support/http_fixture.h"
#include "support/import_service.h"
#include "support/test_pdf.h"
#include "support/unreadable.h"

namespace mo::testing {

namespace {

namespace fs = std::filesystem;

// What a scan takes on in the model: few PDFs and small ones, so that the
// cap and the size limit are met every few rounds.
constexpr uint64_t kModelPdfCap = 9;
constexpr uint64_t kModelPdfBytes = 2'000;
// a/b is the deepest folder a scan lists: a folder moved under it, or under
// c/deep, is past the limit.
constexpr uint64_t kModelDepth = 2;
constexpr int64_t kModelEpoch = 1'767'600'000;  // 2026-01-05 08:00 UTC: file and service times

const std::vector<std::string> kModelFolders = {"", "a/", "a/b/", "c/"};
const std::vector<std::string> kModelLockable = {"a", "a/b", "c"};
const std::vector<std::string> kModelNames = {"p1", "p2", "paper", "paper (1)", "survey 2023",
                                              "2301.00011", "2301.00012", "zz"};
const std::vector<std::string> kModelFilesFolders = {"", "d/", "d/e/"};
const std::vector<std::string> kModelFilesLockable = {"d", "d/e"};
// The longest path below Files the walk takes in the model, so that names
// too long for the system are met without making them thousands of bytes.
constexpr size_t kModelFilesMaxPath = 80;
const std::vector<std::string> kModelFilesNames = {"n1.txt", "n2.txt", "notes", "data.csv"};
// Where the helper program is killed, the Nth time it passes (N from 1 to 3).
const std::vector<std::string_view> kModelKillPoints = {
    engine::kHookPassStarted,         engine::kHookImportScanned,
    engine::kHookImportCarried,       engine::kHookImportIdentifying,
    engine::kHookFileDownloadPlaced,  engine::kHookFileUploadPosted,
    engine::kHookFileConflictMovedAside};

std::string rfc3339(int64_t secs) {
  return fmt::format("{}T{:02}:{:02}:{:02}Z", sync::date_text(secs), secs % 86'400 / 3600, secs % 3600 / 60,
                     secs % 60);
}

void set_mtime(const fs::path& p, int64_t secs) {
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool starts_with_folder(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool at_or_under(std::string_view path, std::string_view place) {
  return path == place || starts_with_folder(path, place);
}

// The first place on a PDF's path that a scan refuses to look at: a name
// that is not UTF-8, or a folder past the depth limit (the place is that
// folder, or the PDF itself for a name of its own).
std::optional<std::string> refused_place(std::string_view path) {
  size_t depth = 0;
  for (size_t from = 0;;) {
    const size_t slash = path.find('/', from);
    const std::string_view name = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    const bool folder = slash != std::string_view::npos;
    if (!text::is_valid_utf8(name) || (folder && ++depth > kModelDepth))
      return std::string(path.substr(0, folder ? slash : path.size()));
    if (!folder) return std::nullopt;
    from = slash + 1;
  }
}

// Every key at or under `from` moved to `to`.
template <class V>
void move_keys(std::map<std::string, V>& m, const std::string& from, const std::string& to) {
  std::map<std::string, V> moved;
  for (auto it = m.begin(); it != m.end();) {
    if (!at_or_under(it->first, from)) {
      ++it;
      continue;
    }
    moved.emplace(to + it->first.substr(from.size()), std::move(it->second));
    it = m.erase(it);
  }
  for (auto& [k, v] : moved) m[k] = std::move(v);
}

// The world's own clock, for the ledger of what the test did when.
int64_t world_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

class Model {
 public:
  explicit Model(const SyncModelRun& run) : run_(run), rng_(run.seed), service_rng_(run.seed * 7919 + 1) {}
  SyncModelResult play();

 private:
  // ---------------------------------------------------------------- set-up
  fs::path data_dir() const { return h_.dir / "data"; }
  void open_core();
  void close_core();
  static void store_fault_fn(sqlite3_context* ctx, int, sqlite3_value**);
  void install_store_faults();
  void install_service_hook();

  // ---------------------------------------------------------------- chance
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <class C>
  const auto& pick(const C& c) {
    auto it = c.begin();
    std::advance(it, below(c.size()));
    return *it;
  }
  int64_t tick() {
    std::lock_guard g(mu_);
    return kModelEpoch + ++clock_;
  }

  // ---------------------------------------------------------------- PDFs
  int new_content(bool big);
  void write_pdf(const std::string& path, int content);
  std::optional<std::string> free_pdf_path();
  std::vector<std::string> pdf_paths() const;
  bool pdf_locked(const std::string& path) const { return locked_.contains(path); }
  void forget_pdf(const std::string& path);
  void user_pdf_step();
  void user_types_or_ignores();
  struct Seen {
    std::map<std::string, int> visible;  // what a scan reads: path to content
    std::set<std::string> too_large;     // known PDFs past the size limit, kept as they were
    std::set<std::string> unread_here;   // paths of PDFs it cannot read (without rights, past the cap)
    // A place the scan cannot look into at all (a folder without rights, a
    // link into such a folder): it may hold any PDF.
    bool opaque = false;
    // The sizes of the PDFs it cannot read (without rights, past the cap):
    // each may be any PDF of its size.
    std::set<size_t> opaque_sizes;
    // Contents in places it refuses by name or depth, which it looks into
    // by their bytes: they hold these and no others.
    std::set<int> refused;
    bool unread() const { return opaque || !opaque_sizes.empty(); }
    bool may_hold(int content, size_t size) const {
      return opaque || opaque_sizes.contains(size) || refused.contains(content);
    }
  };
  Seen seen_by_scan() const;
  bool folder_locked(std::string_view path) const;
  // The user moves a folder, or a PDF, where a scan refuses to look (a name
  // that is not UTF-8, past the depth limit), and later names it back.
  struct Away {
    std::string from, to;
    std::vector<std::string> made;  // folders made for it, removed when empty
  };
  void user_moves_folder_out_of_sight();
  void user_moves_pdf_out_of_sight();
  bool name_back(std::optional<Away>& away);
  bool lock_folder(const std::string& f);
  void user_saves_over_typed_name();
  void save_new_paper(const std::string& path);
  // A place the scan refuses that holds no PDF (photos under a Latin-1
  // name, an empty chain past the depth limit) made or taken away.
  void user_makes_or_drops_hollow_place();

  // ---------------------------------------------------------------- Files
  std::string new_version(char who);
  void supersede(const std::string& bytes);
  std::map<std::string, std::string> local_files() const;  // relative path to bytes, as root
  void user_files_step();
  // The user leaves a name the Files sync refuses (Latin-1, a backslash as
  // unzip leaves it, a chain of folders past the depth limit), moves a file
  // into such a place or into a folder then taken away from the program,
  // or deletes such a place.
  void user_files_refused_step();
  void member_step();
  // Where the Files walk does not look: a folder it cannot read (it may
  // hold any file), and places it refuses by name or depth, which hold the
  // files in them and no others.
  struct FilesOutOfSight {
    bool unreadable = false;
    std::vector<std::string> refused;  // in Files, as on disk
    std::set<std::string> hashes;      // of the files in them
    std::map<std::string, std::string> files;  // in them: path as on disk to the hash of its bytes
  };
  FilesOutOfSight files_out_of_sight() const;
  bool note_delete(const std::string& path);
  // The user edits a file where the walk refuses to look, or in a folder
  // taken away from the program: appends to it, cuts it short, writes it
  // over, or saves it as an editor does (a new file renamed over it).
  void user_edits_out_of_sight();

  // ---------------------------------------------------------------- the ledger
  // The world's own account of the Files folder: which file is which, by
  // what the test itself did to each (and, after a pass, what the pass put
  // in place, told by its bytes at its path), never by what the file
  // system or the program says of them.
  struct Rec {
    int lineage = 0;       // the user's document: an editor's save keeps its file's, anything made anew has its own
    int64_t made = 0;      // when it came to be (made, saved anew, copied, moved between file systems)
    int64_t touched = 0;   // when it last changed or was itself renamed: what a file system without births shows
    // When a pass last may have put it where it is, moved or made anew
    // with the bytes it had (a version fetched again; the ledger cannot
    // tell which).
    int64_t placed_by_pass = 0;
    std::string sha;
  };
  std::map<std::string, int> at_;  // path in Files as on disk to its record
  std::map<int, Rec> recs_;
  int next_rec_ = 0, next_lineage_ = 0;
  // A file written at `path`: in place (the same file), or a new one of
  // its own (`lineage` -1) or of a document's.
  void ledger_write(const std::string& path, const std::string& bytes, bool in_place, int lineage = -1);
  // A file or a folder renamed; a file (not the files in a folder) is touched.
  void ledger_move(const std::string& from, const std::string& to);
  void ledger_remove(const std::string& path);  // a file, or a folder and all in it
  // After a pass: what it put in place or moved, told by bytes and path.
  void ledger_after_pass();
  // Each time a pass may have walked while a file was at a service path,
  // or put one there: which file, and when the pass began. The program
  // knows at least the latest sure one, and at most the latest of all.
  struct Sighting {
    int rec = 0, lineage = 0;
    bool sure = false;
    int64_t began = 0;
  };
  std::map<std::string, std::vector<Sighting>> sightings_;
  std::map<std::string, int> at_pass_start_;  // service path to the file there as the pass began
  int64_t pass_began_ = 0;
  void note_before_pass();
  // `walked`: 0 the Files stage did not walk, 1 it may have, 2 it surely did.
  void note_after_pass(int walked);
  // Whether a deletion of `path` (the service holding `sha`) must wait: a
  // folder of Files that cannot be read, its bytes in a refused place, or
  // the very file there, however moved, edited or saved anew, by the
  // ledger (`where` names it).
  bool must_hold(const FilesOutOfSight& out, const std::string& path, const std::string& sha, std::string& where) const;
  // Whether it may wait: also a file that came to a refused place since a
  // pass may last have seen the file at its path (or, on a file system
  // without births, changed there since), within the file system's grain.
  bool may_hold(const FilesOutOfSight& out, const std::string& path, const std::string& sha) const;
  std::vector<Sighting> sightings_since_sure(const std::string& path) const;

  // ---------------------------------------------------------------- the file system
  // What the world's file system keeps, shown to the program through the
  // view: chosen per seed (whole or two-second times, no birth times, a
  // lagging share, statx refused), its device number changing between
  // passes.
  sync::FileSystemView view_;
  bool world_keeps_births() const { return !view_.no_birth && !view_.statx_refused; }
  void choose_world();
  // The disk comes back under another device number, now and then.
  void plug_in_again();
  uint64_t files_max_path() const;

  // ---------------------------------------------------------------- rounds
  void choose_faults();
  void clear_faults();
  bool pass_here();  // true: the import stage came to its end
  void pass_in_helper();
  void report_failure(const std::string& what);
  void check_files();
  void check_pdfs();
  void check_store();
  void check_imports();
  void check_skipped();
  void check_held_deletions();

  const SyncModelRun run_;
  std::mt19937_64 rng_;
  SyncModelResult result_;
  int round_ = 0;
  std::vector<std::string> log_;  // the round's actions, for the failure text
  std::vector<std::string> history_;  // every round's, with MO_SYNC_MODEL_STATE

  HttpFixture http_;
  ImportService imports_{http_, 7, "/api"};
  FilesService files_{http_, 7};
  CoreHarness h_{false};
  fs::path folder_ = h_.dir / "f";
  fs::path files_root_ = folder_ / "Files";
  int64_t link_ = 0;

  // The PDFs: path to content, links to their targets, modes taken away
  // (path to mode; a folder's path has no "/" at its end) and the round
  // each comes back.
  std::vector<std::string> contents_;
  std::vector<std::string> content_sha_;
  std::map<std::string, int> pdfs_;
  std::map<std::string, std::string> links_;
  std::map<std::string, mode_t> locked_;
  std::map<std::string, int> unlock_at_;
  // What the user chose for a content: 1 typed its identifier, 2 ignored it.
  std::map<int, int> choices_;
  std::optional<Away> folder_away_, pdf_away_;
  // A typed PDF's name the user deleted, saved over with a new paper next round.
  std::optional<std::string> save_over_;
  // The paper id a typed identifier was sent as, once a row showed it sent.
  std::map<int, int64_t> sent_;
  int unread_kills_ = 0;  // helper passes killed while a folder was unreadable
  // Refused places made that hold no PDF (raw paths), for the skipped list.
  std::set<std::string> hollow_;
  // Rounds that ended with a Files place left out beside a deletion held or
  // sent, deletions sent while such a place was there, and passes killed
  // while one was there.
  int held_rounds_ = 0, sent_beside_ = 0, refused_kills_ = 0;
  // A deletion the service was asked for that a place could hide (set by
  // the service's hook while a pass runs).
  std::string delete_fault_;
  int refused_edits_ = 0;
  // The last pass ran here without faults to its end: what it held back is
  // what it had to.
  bool clean_pass_ = false;
  // Typed identifiers posted, and whether the store could have failed to
  // record the post (its writes were failing in that pass): only then may
  // the next pass post it again.
  std::map<std::string, bool> posted_;
  size_t batches_seen_ = 0;
  void note_posts(bool store_failing);

  // Every version of a Files file either side wrote (hash to bytes) and the
  // ones their holder replaced or deleted. Guarded by mu_: the service's
  // hook writes a version while a pass runs.
  mutable std::mutex mu_;
  std::map<std::string, std::string> versions_;
  std::set<std::string> superseded_;
  int64_t clock_ = 0;
  int version_count_ = 0;
  std::mt19937_64 service_rng_;
  // How bodies are cut: 0 not, 1 at a random byte, 2 at one byte every
  // time, 3 chunked, 4 whole but unmarked; under the status line "HTTP/2"
  // over HTTP/1.1, 5 at one byte every time and 7 whole; 6 under
  // "HTTP/2.0" at a random byte; 8 short of a stated length.
  int cut_ = 0;
  static constexpr int kCutShapes = 8;
  bool serve_cut_body(const std::string& path, const std::string& bytes, Response& res);
  bool no_sizes_ = false, no_times_ = false;
  std::optional<std::string> save_during_download_;
  int store_fault_percent_ = 0;
  std::mt19937_64 store_rng_{0};
};

// ------------------------------------------------------------------ set-up

// The world's file system, by the seed: what it keeps of times and births,
// whether its clock lags the computer's, whether statx is refused.
void Model::choose_world() {
  const uint64_t s = run_.seed;
  view_.grain = std::array<int64_t, 3>{0, 1'000'000'000, 2'000'000'000}[s % 3];
  view_.no_birth = s % 4 == 1;
  view_.lag = s % 5 == 2 ? 90'000'000'000 : 0;
  view_.statx_refused = s % 7 == 3;
}

void Model::plug_in_again() {
  if (chance(30)) view_.dev_offset = below(4);
}

uint64_t Model::files_max_path() const {
  return fs::weakly_canonical(files_root_).native().size() + 1 + kModelFilesMaxPath;
}

void Model::open_core() {
  app::CoreConfig config = h_.config();
  config.environment = app::test_mock_environment(http_.base_url());
  config.api_settings = api::ApiSettings::test_mock();
  config.http = api::make_curl_transport();
  config.host_interval = Millis(5);
  config.allow_plain_http = true;
  config.device_name = "office";
  config.sync_settings.scan_limits.max_files = kModelPdfCap;
  config.sync_settings.scan_limits.max_file_bytes = kModelPdfBytes;
  config.sync_settings.scan_limits.max_depth = kModelDepth;
  config.sync_settings.files_max_path_bytes = files_max_path();
  config.sync_engine =
      engine::link_sync_engine_maker(engine::built_in_stages(std::make_shared<FakeIdentifier>()));
  h_.open_with(config);
  h_.clock->set_auto_advance(true);
  h_.sign_in();
  install_store_faults();
}

void Model::close_core() {
  h_.core->shutdown();
  h_.core.reset();
}

void Model::store_fault_fn(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* m = static_cast<Model*>(sqlite3_user_data(ctx));
  bool fault = false;
  {
    std::lock_guard g(m->mu_);
    fault = m->store_fault_percent_ > 0 &&
            std::uniform_int_distribution<int>(0, 99)(m->store_rng_) < m->store_fault_percent_;
  }
  sqlite3_result_int(ctx, fault ? 1 : 0);
}

// The store's writes to the sync entries fail now and then, as on a full
// disk: a trigger of the writing connection asks the model.
void Model::install_store_faults() {
  auto done = h_.core->store->with([&](sql::Connection& c) -> sql::SqlResult<Unit> {
    sqlite3_create_function_v2(c.raw(), "mo_model_fault", 0, SQLITE_UTF8, this, &store_fault_fn, nullptr,
                               nullptr, nullptr);
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      MO_TRY(c.exec(fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS model_fault_{0} BEFORE {0} ON "
                                "main.sync_entries WHEN mo_model_fault() BEGIN "
                                "SELECT RAISE(ABORT, 'database or disk is full'); END;",
                                op)));
    return Unit{};
  });
  if (!done) report_failure("the store's faults could not be set up: " + done.error().message);
}

void Model::install_service_hook() {
  files_.hook([this](FilesRoute route, const std::string& path, Response& res) {
    std::lock_guard g(mu_);
    if (route == FilesRoute::Delete) return note_delete(path);
    if (route == FilesRoute::List && (no_sizes_ || no_times_)) {
      files_.listing_without(res, no_sizes_, no_times_);
      return true;
    }
    if (route != FilesRoute::Object) return false;
    if (save_during_download_ && *save_during_download_ == path) {
      // The user saves the file while the service's version is on its way.
      save_during_download_.reset();
      const fs::path local = files_root_ / path;
      std::error_code ec;
      if (fs::is_regular_file(local, ec)) {
        const std::string before = read_file(local);
        superseded_.insert(crypto::sha256_hex(before));
        std::string bytes = fmt::format("s-v{:05}", ++version_count_);
        versions_.emplace(crypto::sha256_hex(bytes), bytes);
        write_file(local, bytes);
        set_mtime(local, kModelEpoch + ++clock_);
        ledger_write(path, bytes, true);
      }
    }
    const std::optional<std::string> bytes = files_.bytes(path);
    if (!bytes || cut_ == 0 || bytes->empty()) return false;
    return serve_cut_body(path, *bytes, res);
  });
}

// A body of the service's, cut (or left unmarked) under one framing or
// another: its end not marked, chunks without the last one, a length not
// met, or a status line that says "HTTP/2" over HTTP/1.1, which marks
// nothing. Half the time (always for the cuts at one byte) it is cut.
bool Model::serve_cut_body(const std::string& path, const std::string& bytes, Response& res) {
  const bool every_time = cut_ == 2 || cut_ == 5;
  if (!every_time && std::uniform_int_distribution<int>(0, 1)(service_rng_) == 0) return false;
  const size_t at = every_time ? crypto::sha256_hex(path)[0] % bytes.size()
                               : std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(service_rng_);
  switch (cut_) {
    case 3: HttpFixture::chunked_cut(res, bytes, at, 3); break;
    case 4: HttpFixture::without_length(res, bytes); break;
    case 5: HttpFixture::by_hand(res, "HTTP/2 200", bytes.substr(0, at)); break;
    case 6: HttpFixture::by_hand(res, "HTTP/2.0 200 OK", bytes.substr(0, at)); break;
    case 7: HttpFixture::by_hand(res, "HTTP/2 200", bytes); break;
    case 8: HttpFixture::lie_about_length(res, bytes.size(), bytes.substr(0, at)); break;
    default: HttpFixture::without_length(res, bytes.substr(0, at)); break;
  }
  return true;
}

// ------------------------------------------------------------------ PDFs

int Model::new_content(bool big) {
  const int id = static_cast<int>(contents_.size());
  std::string words = fmt::format("model paper {}", id);
  // Hexadecimal text does not deflate below half its size.
  for (int i = 0; big && words.size() < 3 * kModelPdfBytes; ++i) words += crypto::sha256_hex(words);
  contents_.push_back(mo::test::pdf_with_pages({"BT /F1 12 Tf 72 720 Td (" + words + ") Tj ET"}));
  content_sha_.push_back(crypto::sha256_hex(contents_.back()));
  return id;
}

void Model::write_pdf(const std::string& path, int content) {
  const fs::path p = folder_ / path;
  fs::create_directories(p.parent_path());
  write_file(p, contents_[content]);
  set_mtime(p, tick());
  pdfs_[path] = content;
}

std::optional<std::string> Model::free_pdf_path() {
  for (int tries = 0; tries < 8; ++tries) {
    std::string p = pick(kModelFolders) + pick(kModelNames) + ".pdf";
    // Nothing new where a PDF or folder away is to be named back.
    if (folder_away_ && at_or_under(p, folder_away_->from)) continue;
    if (pdf_away_ && p == pdf_away_->from) continue;
    if (!pdfs_.contains(p) && !links_.contains(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::string> Model::pdf_paths() const {
  std::vector<std::string> out;
  for (const auto& [p, _] : pdfs_) out.push_back(p);
  return out;
}

void Model::forget_pdf(const std::string& path) {
  pdfs_.erase(path);
  locked_.erase(path);
  unlock_at_.erase(path);
}

bool Model::folder_locked(std::string_view path) const {
  for (const auto& [p, _] : locked_)
    if (starts_with_folder(path, p) && !pdfs_.contains(p)) return true;
  return false;
}

// One thing the user does to the PDFs of the folder.
void Model::user_pdf_step() {
  const std::vector<std::string> all = pdf_paths();
  const auto to = free_pdf_path();
  auto mention = [&](std::string what) { log_.push_back(std::move(what)); };
  switch (below(19)) {
    case 0:
    case 1:
      if (to && pdfs_.size() < 12) {
        write_pdf(*to, new_content(false));
        mention("new " + *to);
      }
      break;
    case 2:  // the same paper downloaded again
      if (!all.empty() && to) {
        const std::string& from = pick(all);
        if (pdf_locked(from)) break;
        write_pdf(*to, pdfs_[from]);
        mention("copy " + from + " to " + *to);
      }
      break;
    case 3:  // renamed or moved, into a locked folder as well
      if (!all.empty() && to) {
        const std::string from = pick(all);
        fs::create_directories((folder_ / *to).parent_path());
        fs::rename(folder_ / from, folder_ / *to);
        pdfs_[*to] = pdfs_[from];
        if (locked_.contains(from)) {
          locked_[*to] = locked_[from];
          unlock_at_[*to] = unlock_at_[from];
        }
        forget_pdf(from);
        mention("rename " + from + " to " + *to);
      }
      break;
    case 4:  // moved onto a taken name
      if (all.size() >= 2) {
        const std::string from = pick(all), onto = pick(all);
        if (from == onto || pdf_locked(from) || pdf_locked(onto)) break;
        fs::rename(folder_ / from, folder_ / onto);
        pdfs_[onto] = pdfs_[from];
        forget_pdf(from);
        mention("move " + from + " onto " + onto);
      }
      break;
    case 5:  // two swapped
      if (all.size() >= 2) {
        const std::string a = pick(all), b = pick(all);
        if (a == b || pdf_locked(a) || pdf_locked(b)) break;
        const fs::path aside = h_.dir / "aside.pdf";
        fs::rename(folder_ / a, aside);
        fs::rename(folder_ / b, folder_ / a);
        fs::rename(aside, folder_ / b);
        std::swap(pdfs_[a], pdfs_[b]);
        mention("swap " + a + " and " + b);
      }
      break;
    case 6:  // cp a b over an existing b
      if (all.size() >= 2) {
        const std::string a = pick(all), b = pick(all);
        if (a == b || pdf_locked(a) || pdf_locked(b)) break;
        write_pdf(b, pdfs_[a]);
        mention("copy " + a + " over " + b);
      }
      break;
    case 7:
    case 8:  // a duplicate (or any PDF) deleted
      if (!all.empty()) {
        const std::string p = pick(all);
        fs::remove(folder_ / p);
        forget_pdf(p);
        mention("delete " + p);
      }
      break;
    case 9:  // edited: saved with notes
      if (!all.empty()) {
        const std::string p = pick(all);
        if (pdf_locked(p)) break;
        write_pdf(p, new_content(false));
        mention("edit " + p);
      }
      break;
    case 10:  // a folder made unreadable (000) or unsearchable (0644) for a while
      lock_folder(pick(kModelLockable));
      break;
    case 11:  // a PDF made unreadable for a while
      if (!all.empty()) {
        const std::string p = pick(all);
        if (pdf_locked(p)) break;
        ::chmod((folder_ / p).c_str(), 0);
        locked_[p] = 0;
        unlock_at_[p] = round_ + 1 + static_cast<int>(below(3));
        mention("chmod 000 " + p);
      }
      break;
    case 12:  // a link to a PDF, whose folder may be made unreadable
      if (!all.empty() && to) {
        const std::string target = pick(all);
        const std::string name = to->substr(0, to->size() - 4) + " link.pdf";
        if (pdfs_.contains(name) || links_.contains(name)) break;
        fs::create_directories((folder_ / name).parent_path());
        fs::create_symlink(folder_ / target, folder_ / name);
        links_[name] = target;
        mention("link " + name + " to " + target);
      }
      break;
    case 13:  // grown past the size limit
      if (!all.empty()) {
        const std::string p = pick(all);
        if (pdf_locked(p)) break;
        write_pdf(p, new_content(true));
        mention("grow " + p);
      }
      break;
    case 14:  // a crowd of PDFs sorting first, pushing others past the cap
    {
      const int n = 3 + static_cast<int>(below(4));
      for (int i = 0; i < n; ++i) {
        const std::string p = fmt::format("0-crowd {}.pdf", below(8));
        if (!pdfs_.contains(p)) write_pdf(p, new_content(false));
      }
      mention("crowd");
      break;
    }
    case 15:
      user_moves_folder_out_of_sight();
      break;
    case 16:
      user_moves_pdf_out_of_sight();
      break;
    case 17:
      user_saves_over_typed_name();
      break;
    case 18:
      user_makes_or_drops_hollow_place();
      break;
  }
  if (!links_.empty() && chance(10)) {
    const std::string l = pick(links_).first;
    fs::remove(folder_ / l);
    links_.erase(l);
    mention("unlink " + l);
  }
}

bool Model::lock_folder(const std::string& f) {
  if (locked_.contains(f) || !fs::is_directory(folder_ / f)) return false;
  const mode_t mode = chance(50) ? 0 : 0644;
  ::chmod((folder_ / f).c_str(), mode);
  locked_[f] = mode;
  unlock_at_[f] = round_ + 1 + static_cast<int>(below(3));
  log_.push_back(fmt::format("chmod {:o} {}", mode, f));
  return true;
}

// A folder renamed by an old archive's Latin-1 name, or moved past the
// depth limit; named back in a later round.
void Model::user_moves_folder_out_of_sight() {
  if (folder_away_) {
    name_back(folder_away_);
    return;
  }
  std::vector<std::string> can;
  for (const std::string& f : kModelLockable) {
    if (!fs::is_directory(folder_ / f)) continue;
    bool near_lock = false;
    for (const auto& [p, _] : locked_) near_lock = near_lock || at_or_under(p, f) || starts_with_folder(f, p);
    if (pdf_away_ && (at_or_under(pdf_away_->from, f) || at_or_under(pdf_away_->to, f))) near_lock = true;
    if (!near_lock) can.push_back(f);
  }
  if (can.empty()) return;
  const std::string f = pick(can);
  const size_t slash = f.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : f.substr(0, slash + 1);
  const std::string base = f.substr(parent.size());
  Away away{f, "", {}};
  switch (below(3)) {
    case 0:
      away.to = parent + "\xe9t\xe9 " + base;  // "été" in Latin-1
      break;
    case 1:
      away.to = "Ordner \xfc/" + base;
      away.made = {"Ordner \xfc"};
      break;
    default:
      if (f == "c") {
        if (!fs::is_directory(folder_ / "a/b")) return;
        away.to = "a/b/c";
      } else {
        away.to = "c/deep/" + base;
        away.made = {"c/deep"};
      }
  }
  if (fs::exists(folder_ / away.to)) return;
  fs::create_directories((folder_ / away.to).parent_path());
  fs::rename(folder_ / f, folder_ / away.to);
  move_keys(pdfs_, f, away.to);
  move_keys(links_, f, away.to);
  log_.push_back("move folder " + f + " to " + text::to_valid_utf8(away.to));
  folder_away_ = std::move(away);
}

// A PDF renamed to a Latin-1 name, or moved into a folder with one, or past
// the depth limit; the typed ones most often.
void Model::user_moves_pdf_out_of_sight() {
  if (pdf_away_) {
    name_back(pdf_away_);
    return;
  }
  std::vector<std::string> can, typed;
  for (const auto& [p, c] : pdfs_) {
    if (pdf_locked(p) || folder_locked(p) || refused_place(p)) continue;
    can.push_back(p);
    if (choices_.contains(c) && (choices_.at(c) & 1)) typed.push_back(p);
  }
  if (can.empty()) return;
  const std::string p = !typed.empty() && chance(70) ? pick(typed) : pick(can);
  const size_t slash = p.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  const std::string base = p.substr(parent.size());
  Away away{p, "", {}};
  switch (below(3)) {
    case 0:
      away.to = parent + "R\xe9sum\xe9 " + base;
      break;
    case 1:
      away.to = "\xe9t\xe9/" + base;
      away.made = {"\xe9t\xe9"};
      break;
    default:
      if (!fs::is_directory(folder_ / "a/b")) return;
      away.to = "a/b/deep/" + base;
      away.made = {"a/b/deep"};
  }
  if (fs::exists(folder_ / away.to) || pdfs_.contains(away.to) || links_.contains(away.to)) return;
  fs::create_directories((folder_ / away.to).parent_path());
  fs::rename(folder_ / p, folder_ / away.to);
  move_keys(pdfs_, p, away.to);
  log_.push_back("rename " + p + " to " + text::to_valid_utf8(away.to));
  pdf_away_ = std::move(away);
}

// Names a folder or PDF back where it was (a PDF whose name was taken since
// to a free one); false while that cannot be done yet.
bool Model::name_back(std::optional<Away>& away) {
  const bool folder = &away == &folder_away_;
  std::string to = away->from;
  if (!folder) {
    if (!pdfs_.contains(away->to)) {  // deleted, or moved on by the user since
      for (const std::string& m : away->made) {
        std::error_code ec;
        fs::remove(folder_ / m, ec);
      }
      away.reset();
      return false;
    }
    if (folder_away_ && at_or_under(to, folder_away_->from)) return false;
    if (pdfs_.contains(to) || links_.contains(to) || fs::exists(folder_ / to)) {
      auto free = free_pdf_path();
      if (!free) return false;
      to = *free;
    }
  } else if (!fs::is_directory(folder_ / away->to) || fs::exists(folder_ / to)) {
    return false;
  }
  fs::create_directories((folder_ / to).parent_path());
  fs::rename(folder_ / away->to, folder_ / to);
  move_keys(pdfs_, away->to, to);
  move_keys(links_, away->to, to);
  move_keys(locked_, away->to, to);
  move_keys(unlock_at_, away->to, to);
  log_.push_back("name " + text::to_valid_utf8(away->to) + " back to " + to);
  for (const std::string& m : away->made) {
    std::error_code ec;
    fs::remove(folder_ / m, ec);  // only when empty
  }
  away.reset();
  return true;
}

void Model::save_new_paper(const std::string& path) {
  write_pdf(path, new_content(false));
  log_.push_back("save a new paper as " + path);
}

// The user deletes a typed PDF (or moves it where the scan cannot look) and
// saves another paper under its name, while a place is unread: a folder
// without rights, or a folder past the cap.
void Model::user_saves_over_typed_name() {
  std::vector<std::string> typed;
  for (const auto& [p, c] : pdfs_)
    if (choices_.contains(c) && (choices_.at(c) & 1) && !pdf_locked(p) && !folder_locked(p) && !refused_place(p) &&
        !(pdf_away_ && p == pdf_away_->from))
      typed.push_back(p);
  if (typed.empty()) return;
  const std::string p = pick(typed);
  std::vector<std::string> lockable;
  for (const std::string& f : kModelLockable)
    if (!starts_with_folder(p, f) && fs::is_directory(folder_ / f) && !locked_.contains(f)) lockable.push_back(f);
  if (!seen_by_scan().unread()) {
    if (!lockable.empty() && chance(70)) {
      lock_folder(pick(lockable));
    } else {
      for (int i = 0; i < 10; ++i) {
        const std::string c = fmt::format("0-crowd {}.pdf", i);
        if (!pdfs_.contains(c)) write_pdf(c, new_content(false));
      }
      log_.push_back("crowd past the cap");
    }
  }
  // Moved into a folder without rights, where its bytes wait to be found.
  std::string into;
  for (const auto& [f, _] : locked_)
    if (!pdfs_.contains(f) && !f.starts_with("Files/") && fs::is_directory(folder_ / f) && !starts_with_folder(p, f))
      into = f + "/" + p.substr(p.rfind('/') + 1);
  if (!into.empty() && chance(50) && !pdfs_.contains(into) && !links_.contains(into) && !fs::exists(folder_ / into)) {
    fs::rename(folder_ / p, folder_ / into);
    move_keys(pdfs_, p, into);
    log_.push_back("move " + p + " into " + into);
  } else {
    fs::remove(folder_ / p);
    forget_pdf(p);
    log_.push_back("delete " + p);
  }
  if (chance(50))
    save_new_paper(p);
  else
    save_over_ = p;  // later: after a pass that saw it gone
}

// Photos under a Latin-1 name, or an empty chain of folders past the depth
// limit: a place the scan refuses that holds no PDF, beside the deletions
// of the other steps; or such a place removed again.
void Model::user_makes_or_drops_hollow_place() {
  if (!hollow_.empty() && chance(50)) {
    const std::string h = pick(hollow_);
    fs::remove_all(folder_ / h);
    hollow_.erase(h);
    log_.push_back("remove " + text::to_valid_utf8(h));
    return;
  }
  const std::string h = chance(50) ? "Fotos \xe9t\xe9" : "hollow/x/y";
  if (hollow_.contains(h)) return;
  fs::create_directories(folder_ / h);
  if (h.starts_with("Fotos")) write_file(folder_ / h / "IMG 0001.jpg", "JFIF " + std::to_string(round_));
  hollow_.insert(h);
  log_.push_back("make " + text::to_valid_utf8(h));
}

// The user types the identifier of a PDF that needs help, or ignores one:
// only where the row is up to date with the file and its paper has no
// choice of the user yet.
void Model::user_types_or_ignores() {
  const Seen seen = seen_by_scan();
  std::vector<std::pair<std::string, int>> open;
  for (const engine::PdfEntry& e : engine::load_pdf_entries(*h_.core->store, link_)) {
    auto it = seen.visible.find(std::string(e.path()));
    if (it == seen.visible.end() || e.entry.sha256 != content_sha_[it->second] || choices_.contains(it->second) ||
        engine::choice_weight(e.record) == 2)
      continue;
    open.emplace_back(it->first, it->second);
  }
  if (open.empty()) return;
  const auto [path, content] = pick(open);
  const bool type = chance(75);
  auto done = type ? engine::sync_set_identifier_blocking(*h_.core, link_, path,
                                                          fmt::format("10.5555/model.{}", content))
                   : engine::sync_ignore_pdf_blocking(*h_.core, link_, path);
  if (!done) return;  // the store failed: nothing was chosen
  choices_[content] |= type ? 1 : 2;
  log_.push_back((type ? "type " : "ignore ") + path);
}

// What a scan of the folder reads, by the model's own account.
Model::Seen Model::seen_by_scan() const {
  Seen seen;
  for (const auto& [p, _] : locked_)
    if (!pdfs_.contains(p) && !p.starts_with("Files/")) seen.opaque = true;  // a folder: unread
  struct Candidate {
    std::string path;
    std::string file;  // the regular file read
  };
  std::vector<Candidate> candidates;
  for (const auto& [p, content] : pdfs_) {
    if (folder_locked(p)) continue;
    if (refused_place(p)) {
      // Looked into by its bytes; one it cannot read may be any of its size.
      if (pdf_locked(p)) seen.opaque_sizes.insert(contents_[content].size());
      else seen.refused.insert(content);
      continue;
    }
    if (contents_[content].size() > kModelPdfBytes) {
      seen.too_large.insert(p);
      continue;
    }
    candidates.push_back({p, p});
  }
  for (const auto& [l, target] : links_) {
    // A link where the scan refuses to look is never followed: it holds nothing.
    if (folder_locked(l) || !pdfs_.contains(target) || refused_place(l)) continue;
    if (folder_locked(target)) {
      seen.opaque = true;
      continue;
    }
    if (contents_[pdfs_.at(target)].size() > kModelPdfBytes) {
      seen.too_large.insert(l);
      continue;
    }
    candidates.push_back({l, target});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.path < b.path; });
  if (candidates.size() > kModelPdfCap) {
    for (size_t i = kModelPdfCap; i < candidates.size(); ++i) {
      seen.opaque_sizes.insert(contents_[pdfs_.at(candidates[i].file)].size());
      seen.unread_here.insert(candidates[i].path);
    }
    candidates.resize(kModelPdfCap);
  }
  for (const Candidate& c : candidates) {
    if (pdf_locked(c.file)) {
      seen.opaque_sizes.insert(contents_[pdfs_.at(c.file)].size());
      seen.unread_here.insert(c.path);
      continue;
    }
    seen.visible[c.path] = pdfs_.at(c.file);
  }
  return seen;
}

// ------------------------------------------------------------------ Files

std::string Model::new_version(char who) {
  std::lock_guard g(mu_);
  // Most versions have one size: a listing without times cannot tell them apart.
  std::string bytes = fmt::format("{}-v{:05}", who, ++version_count_);
  if (std::uniform_int_distribution<int>(0, 3)(service_rng_) == 0) bytes += std::string(1 + version_count_ % 9, '+');
  versions_.emplace(crypto::sha256_hex(bytes), bytes);
  return bytes;
}

void Model::supersede(const std::string& bytes) {
  std::lock_guard g(mu_);
  superseded_.insert(crypto::sha256_hex(bytes));
}

std::map<std::string, std::string> Model::local_files() const {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(files_root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(engine::kDownloadTempPrefix)) continue;
    out[fs::relative(it->path(), files_root_).string()] = read_file(it->path());
  }
  return out;
}

void Model::user_files_step() {
  std::map<std::string, std::string> local;
  for (auto& [p, bytes] : local_files())
    if (!p.starts_with(".trash")) local.emplace(p, std::move(bytes));
  auto fresh_path = [&] { return pick(kModelFilesFolders) + pick(kModelFilesNames); };
  auto write = [&](const std::string& rel, const std::string& bytes, bool in_place) {
    const fs::path p = files_root_ / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    set_mtime(p, tick());
    ledger_write(rel, bytes, in_place);
  };
  switch (below(9)) {
    case 7:
    case 8:
      user_files_refused_step();
      break;
    case 0: {
      const std::string p = fresh_path();
      if (local.contains(p)) break;
      write(p, new_version('u'), false);
      log_.push_back("files: new " + p);
      break;
    }
    case 1:
    case 2:
      if (!local.empty()) {
        const auto& [p, bytes] = pick(local);
        supersede(bytes);
        write(p, new_version('u'), true);
        log_.push_back("files: edit " + p);
      }
      break;
    case 3:
      if (!local.empty()) {
        const auto& [p, bytes] = pick(local);
        supersede(bytes);
        fs::remove(files_root_ / p);
        ledger_remove(p);
        log_.push_back("files: delete " + p);
      }
      break;
    case 4:
      if (!local.empty()) {
        const std::string p = pick(local).first, to = fresh_path();
        if (local.contains(to)) break;
        fs::create_directories((files_root_ / to).parent_path());
        fs::rename(files_root_ / p, files_root_ / to);
        ledger_move(p, to);
        log_.push_back("files: rename " + p + " to " + to);
      }
      break;
    case 5: {
      const std::string f = "Files/" + pick(kModelFilesLockable);
      if (locked_.contains(f) || !fs::is_directory(folder_ / f)) break;
      const mode_t mode = chance(50) ? 0 : 0644;
      ::chmod((folder_ / f).c_str(), mode);
      locked_[f] = mode;
      unlock_at_[f] = round_ + 1 + static_cast<int>(below(2));
      log_.push_back(fmt::format("files: chmod {:o} {}", mode, f));
      break;
    }
    case 6:
      if (!local.empty()) {
        std::lock_guard g(mu_);
        save_during_download_ = pick(local).first;
        log_.push_back("files: will save " + *save_during_download_ + " during its download");
      }
      break;
  }
}

namespace {

// 33 folders below Files: the last is past the depth the walk reads.
std::string files_deep_chain() {
  std::string out = "z";
  for (int i = 1; i < 33; ++i) out += "/z";
  return out;
}

// The first part of a path in Files that the walk refuses: a name that is
// not text or holds "\" or a control character, a path too long, or a
// folder past the depth limit.
std::optional<std::string> files_refused_part(std::string_view path) {
  size_t depth = 0;
  for (size_t from = 0;;) {
    const size_t slash = path.find('/', from);
    const bool folder = slash != std::string_view::npos;
    const std::string_view name = path.substr(from, folder ? slash - from : std::string_view::npos);
    const size_t end = folder ? slash : path.size();
    if (!text::is_valid_utf8(name) || name.find('\\') != std::string_view::npos || sync::has_control_char(name) ||
        end > kModelFilesMaxPath || (folder && ++depth > sync::kFilesMaxDepth))
      return std::string(path.substr(0, end));
    if (!folder) return std::nullopt;
    from = slash + 1;
  }
}

// Names of every kind the walk refuses, for a file moved or renamed there.
std::vector<std::string> refused_destinations(const std::string& parent, const std::string& base) {
  return {parent + "\xe9t\xe9 " + base,
          "caf\xe9/" + base,
          "x\\y/" + base,
          files_deep_chain() + "/" + base,
          parent + base + "\tcopy",
          "ctl\x1b[0m/" + base,
          parent + "x\xc2\x85" + base,
          "a folder whose name runs on past what the walk takes, as some archives name theirs/" + base,
          parent + std::string(kModelFilesMaxPath, 'l') + " " + base};
}

}  // namespace

void Model::user_files_refused_step() {
  std::vector<std::string> plain, refused;
  for (const auto& [p, _] : local_files()) {
    if (p.starts_with(".trash")) continue;
    if (auto place = files_refused_part(p))
      refused.push_back(*place);
    else
      plain.push_back(p);
  }
  const fs::path deep = files_root_ / files_deep_chain();
  if (fs::is_directory(deep)) refused.push_back(files_deep_chain());
  auto move = [&](const std::string& from, const std::string& to) {
    if (fs::exists(files_root_ / to)) return;
    fs::create_directories((files_root_ / to).parent_path());
    fs::rename(files_root_ / from, files_root_ / to);
    ledger_move(from, to);
    log_.push_back("files: move " + from + " to " + text::to_valid_utf8(to));
  };
  switch (below(7)) {
    case 4:
    case 5:
      user_edits_out_of_sight();
      break;
    case 0: {  // a stray name the walk refuses, or an empty chain past its depth
      std::string p;
      switch (below(5)) {
        case 0: p = fmt::format("caf\xe9 {}.txt", below(3)); break;
        case 1: p = fmt::format("a\\b {}.txt", below(3)); break;  // as unzip leaves a Windows archive's path
        case 2: p = fmt::format("tab\there {}.txt", below(3)); break;
        case 3: p = fmt::format("{} {}.txt", std::string(kModelFilesMaxPath, 's'), below(3)); break;
        default:
          fs::create_directories(deep);
          log_.push_back("files: make a chain of 33 folders");
          return;
      }
      if (fs::exists(files_root_ / p)) return;
      const std::string bytes = new_version('u');
      write_file(files_root_ / p, bytes);
      set_mtime(files_root_ / p, tick());
      ledger_write(p, bytes, false);
      log_.push_back("files: stray " + text::to_valid_utf8(p));
      break;
    }
    case 1: {  // a known file moved into such a place, or renamed to such a name
      if (plain.empty()) return;
      const std::string p = pick(plain);
      const size_t slash = p.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash + 1);
      const std::string base = p.substr(parent.size());
      move(p, pick(refused_destinations(parent, base)));
      break;
    }
    case 6: {  // moved between file systems (a tmpfs inside the folder): copied, then the original gone
      if (plain.empty()) return;
      const std::string p = pick(plain);
      const size_t slash = p.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash + 1);
      const std::string to = pick(refused_destinations(parent, p.substr(parent.size())));
      if (fs::exists(files_root_ / to) || at_.find(p) == at_.end()) return;
      struct stat st {};
      if (::stat((files_root_ / p).c_str(), &st) != 0) return;
      fs::create_directories((files_root_ / to).parent_path());
      const std::string bytes = read_file(files_root_ / p);
      write_file(files_root_ / to, bytes);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, (files_root_ / to).c_str(), times, 0);  // as mv keeps them
      fs::remove(files_root_ / p);
      ledger_write(to, bytes, false, recs_.at(at_.at(p)).lineage);
      ledger_remove(p);
      log_.push_back("files: move " + p + " across file systems to " + text::to_valid_utf8(to));
      break;
    }
    case 2: {  // moved into a folder then taken away from the program
      if (plain.empty()) return;
      const std::string f = pick(kModelFilesLockable);
      if (locked_.contains("Files/" + f)) return;
      const std::string p = pick(plain);
      const std::string to = f + "/" + p.substr(p.rfind('/') + 1);
      if (to == p) return;
      move(p, to);
      const mode_t mode = chance(50) ? 0 : 0644;
      ::chmod((files_root_ / f).c_str(), mode);
      locked_["Files/" + f] = mode;
      unlock_at_["Files/" + f] = round_ + 1 + static_cast<int>(below(2));
      log_.push_back(fmt::format("files: chmod {:o} {}", mode, f));
      break;
    }
    default: {  // such a place deleted with what it holds
      if (refused.empty()) return;
      const std::string place = pick(refused);
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(files_root_ / place, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) supersede(read_file(it->path()));
      if (fs::is_regular_file(files_root_ / place)) supersede(read_file(files_root_ / place));
      fs::remove_all(files_root_ / place);
      ledger_remove(place);
      log_.push_back("files: delete " + text::to_valid_utf8(place));
    }
  }
}

void Model::user_edits_out_of_sight() {
  std::vector<std::string> can;
  for (const auto& [p, _] : files_out_of_sight().files) can.push_back(p);
  for (const auto& [p, _] : local_files())
    for (const auto& [l, _] : locked_)
      if (starts_with_folder("Files/" + p, l) && !p.starts_with(".trash")) can.push_back(p);
  if (can.empty()) return;
  const std::string p = pick(can);
  const fs::path at = files_root_ / p;
  const std::string before = read_file(at);
  std::string after;
  const char* how = "";
  switch (below(4)) {
    case 0:
      after = before + "\nand a line more";
      how = "appends to";
      break;
    case 1:
      after = before.substr(0, before.size() / 2);
      how = "cuts short";
      break;
    case 2:
      after = new_version('u');
      how = "writes over";
      break;
    default:
      after = new_version('u');
      how = "saves as an editor does";
  }
  {
    std::lock_guard g(mu_);
    versions_.emplace(crypto::sha256_hex(after), after);
    if (after != before) superseded_.insert(crypto::sha256_hex(before));
  }
  if (std::string_view(how) == "saves as an editor does") {
    // A new file beside it, under a name the walks pass over, renamed over
    // it: a file of its own, the same document.
    const fs::path temp = at.parent_path() / ".edit-save.tmp";
    write_file(temp, after);
    set_mtime(temp, tick());
    fs::rename(temp, at);
    auto was = at_.find(p);
    ledger_write(p, after, false, was == at_.end() ? -1 : recs_.at(was->second).lineage);
  } else {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC | (after.starts_with(before) ? O_APPEND : O_TRUNC));
    if (fd < 0) return;
    const std::string_view part = after.starts_with(before) ? std::string_view(after).substr(before.size()) : after;
    const bool written = ::write(fd, part.data(), part.size()) == static_cast<ssize_t>(part.size());
    ::close(fd);
    if (!written) return;
    set_mtime(at, tick());
    ledger_write(p, after, true);
  }
  ++refused_edits_;
  log_.push_back(fmt::format("files: {} {}", how, text::to_valid_utf8(p)));
}

// ------------------------------------------------------------------ the ledger

void Model::ledger_write(const std::string& path, const std::string& bytes, bool in_place, int lineage) {
  const int64_t now = world_now();
  auto it = at_.find(path);
  if (in_place && it != at_.end()) {
    Rec& r = recs_.at(it->second);
    r.sha = crypto::sha256_hex(bytes);
    r.touched = now;
    return;
  }
  const int id = next_rec_++;
  recs_[id] = Rec{lineage >= 0 ? lineage : next_lineage_++, now, now, 0, crypto::sha256_hex(bytes)};
  at_[path] = id;
}

void Model::ledger_move(const std::string& from, const std::string& to) {
  if (auto it = at_.find(from); it != at_.end()) recs_.at(it->second).touched = world_now();
  // Files in a moved folder keep their times: only the folder changed.
  move_keys(at_, from, to);
}

void Model::ledger_remove(const std::string& path) {
  for (auto it = at_.begin(); it != at_.end();) it = at_or_under(it->first, path) ? at_.erase(it) : std::next(it);
}

// What a pass did to the folder, told by what is where now: a file gone
// whose bytes are at a new path was moved (a conflict's copy, the trash);
// one at a path with bytes the ledger does not have there was put there.
void Model::ledger_after_pass() {
  std::map<std::string, std::string> disk;  // path to hash
  for (const auto& [p, bytes] : local_files()) disk.emplace(p, crypto::sha256_hex(bytes));
  std::map<std::string, int> gone;  // hash to a record no longer where it was
  for (auto it = at_.begin(); it != at_.end();) {
    auto d = disk.find(it->first);
    if (d != disk.end() && d->second == recs_.at(it->second).sha) {
      ++it;
      continue;
    }
    // Under a folder taken away from the test as well? Then it is still there.
    std::error_code ec;
    if (d == disk.end() && fs::exists(files_root_ / it->first, ec)) {
      ++it;
      continue;
    }
    gone.emplace(recs_.at(it->second).sha, it->second);
    it = at_.erase(it);
  }
  for (const auto& [p, sha] : disk) {
    if (at_.contains(p)) continue;
    if (auto g = gone.find(sha); g != gone.end()) {
      at_[p] = g->second;
      recs_.at(g->second).touched = recs_.at(g->second).placed_by_pass = world_now();
      gone.erase(g);
      continue;
    }
    // Made by the pass, after it began.
    const int id = next_rec_++;
    recs_[id] = Rec{next_lineage_++, pass_began_ + 1, pass_began_ + 1, pass_began_ + 1, sha};
    at_[p] = id;
  }
}

void Model::note_before_pass() {
  pass_began_ = world_now();
  at_pass_start_.clear();
  for (const auto& [p, f] : files_.files()) {
    bool hidden = false;
    for (const auto& [l, _] : locked_) hidden = hidden || starts_with_folder("Files/" + p, l);
    auto it = at_.find(p);
    if (!hidden && it != at_.end()) at_pass_start_.emplace(p, it->second);
  }
}

void Model::note_after_pass(int walked) {
  ledger_after_pass();
  // A pass may have put any file it syncs anew, bytes unchanged (a version
  // fetched again): by their bytes the ledger cannot tell.
  if (walked > 0) {
    const int64_t now = world_now();
    for (const auto& [p, rec] : at_)
      if (!files_refused_part(p) && !p.starts_with(".trash")) recs_.at(rec).placed_by_pass = now;
  }
  const auto served = files_.files();
  for (auto it = sightings_.begin(); it != sightings_.end();)
    it = served.contains(it->first) ? std::next(it) : sightings_.erase(it);
  // What the walk saw at each service path as it began: never a path it
  // refuses (one grown too long by a conflict copy's tags), which it does
  // not see.
  if (walked > 0)
    for (const auto& [p, rec] : at_pass_start_)
      if (served.contains(p) && recs_.contains(rec) && !files_refused_part(p))
        sightings_[p].push_back({rec, recs_.at(rec).lineage, walked == 2, pass_began_});
  // What the pass put in place, after its walk (which it surely ran).
  for (const auto& [p, f] : served) {
    auto it = at_.find(p);
    if (it == at_.end()) continue;
    auto before = at_pass_start_.find(p);
    if (before != at_pass_start_.end() && before->second == it->second) continue;
    if (recs_.at(it->second).sha == crypto::sha256_hex(f.bytes) && recs_.at(it->second).made > pass_began_)
      sightings_[p].push_back({it->second, recs_.at(it->second).lineage, true, pass_began_});
  }
  at_pass_start_.clear();
}

std::vector<Model::Sighting> Model::sightings_since_sure(const std::string& path) const {
  auto it = sightings_.find(path);
  if (it == sightings_.end()) return {};
  const std::vector<Sighting>& all = it->second;
  size_t from = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].sure) from = i;
  return std::vector<Sighting>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

bool Model::must_hold(const FilesOutOfSight& out, const std::string& path, const std::string& sha,
                      std::string& where) const {
  if (out.unreadable) {
    where = "a folder of Files could not be read";
    return true;
  }
  if (out.hashes.contains(sha)) {
    where = "its bytes were in a place the walk refuses";
    return true;
  }
  const std::vector<Sighting> since = sightings_since_sure(path);
  if (since.empty() || !since.front().sure) return false;
  // Every pass since the last sure one saw the one document there: the
  // program knows who one of its files is, and the others came after.
  const int lineage = since.front().lineage;
  const bool one = std::all_of(since.begin(), since.end(), [&](const Sighting& s) { return s.lineage == lineage; });
  for (const auto& [p, _] : out.files) {
    auto at = at_.find(p);
    if (at == at_.end()) continue;
    const Rec& r = recs_.at(at->second);
    if (one && r.lineage == lineage) {
      where = "the file itself is in a place the walk refuses, at " + text::to_valid_utf8(p);
      return true;
    }
    // Made there since any pass could have seen the file at its path.
    if (r.made > since.back().began) {
      where = "a file made since it was last seen is in a place the walk refuses, at " + text::to_valid_utf8(p);
      return true;
    }
  }
  return false;
}

bool Model::may_hold(const FilesOutOfSight& out, const std::string& path, const std::string& sha) const {
  if (out.unreadable || out.hashes.contains(sha)) return true;
  std::vector<Sighting> since = sightings_since_sure(path);
  if (since.empty()) return !out.files.empty();  // never seen: any file may be it
  // The file system's grain and the coarse clock's tick: a file made just
  // before a pass may bear the stamp its walk began with.
  const int64_t window = std::max<int64_t>(view_.grain, 0) + 50'000'000;
  const int64_t since_seen = since.front().began - window;
  for (const auto& [p, _] : out.files) {
    auto at = at_.find(p);
    if (at == at_.end()) return true;  // a file the ledger does not know: any
    const Rec& r = recs_.at(at->second);
    for (const Sighting& s : since)
      if (r.lineage == s.lineage) return true;
    if (std::max(world_keeps_births() ? r.made : r.touched, r.placed_by_pass) >= since_seen) return true;
  }
  return false;
}

// No deletion goes while a place the walk leaves out may hold the file (the
// user is not at work while a pass runs). Called by the service's hook,
// with mu_ held; false: the service answers as it does.
bool Model::note_delete(const std::string& path) {
  const std::optional<std::string> bytes = files_.bytes(path);
  const FilesOutOfSight out = files_out_of_sight();
  std::string where;
  if (bytes && must_hold(out, path, crypto::sha256_hex(*bytes), where)) {
    if (delete_fault_.empty()) delete_fault_ = fmt::format("the deletion of Files/{} was sent while {}", path, where);
  } else if (!out.refused.empty()) {
    ++sent_beside_;
  }
  return false;
}

Model::FilesOutOfSight Model::files_out_of_sight() const {
  FilesOutOfSight out;
  for (const auto& [p, _] : locked_)
    if (p.starts_with("Files/") && fs::is_directory(folder_ / p)) out.unreadable = true;
  const auto takes_part = [](const fs::path& p) {
    const std::string name = text::to_valid_utf8(p.filename().string());
    return !sync::is_ignored_name(name) && !name.ends_with(".proposed");
  };
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(files_root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!takes_part(it->path())) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), files_root_).string();
    const bool folder = it->is_directory() && !it->is_symlink();
    if (it->is_symlink() || files_refused_part(folder ? rel + "/x" : rel) != rel) continue;
    out.refused.push_back(rel);
    it.disable_recursion_pending();
    auto note = [&](const fs::path& file) {
      const std::string sha = crypto::sha256_hex(read_file(file));
      out.hashes.insert(sha);
      out.files.emplace(fs::relative(file, files_root_).string(), sha);
    };
    if (!folder) {
      if (it->is_regular_file()) note(it->path());
      continue;
    }
    std::error_code inner;
    for (auto in = fs::recursive_directory_iterator(it->path(), fs::directory_options::skip_permission_denied, inner);
         !inner && in != fs::recursive_directory_iterator(); in.increment(inner)) {
      if (!takes_part(in->path()))
        in.disable_recursion_pending();
      else if (in->is_regular_file() && !in->is_symlink())
        note(in->path());
    }
  }
  return out;
}

// The other member of the project changes its files.
void Model::member_step() {
  const auto served = files_.files();
  if (!served.empty() && chance(25)) {
    const auto& [p, f] = pick(served);
    supersede(f.bytes);
    files_.remove(p);
    log_.push_back("member: delete " + p);
    return;
  }
  const std::string p = chance(50) && !served.empty() ? pick(served).first
                                                      : pick(kModelFilesFolders) + pick(kModelFilesNames);
  if (auto before = files_.bytes(p)) supersede(*before);
  files_.put(p, new_version('m'), chance(10) ? std::nullopt : std::optional(rfc3339(tick())));
  log_.push_back("member: put " + p);
}

// ------------------------------------------------------------------ rounds

void Model::choose_faults() {
  std::lock_guard g(mu_);
  cut_ = chance(40) ? static_cast<int>(1 + below(kCutShapes)) : 0;
  no_sizes_ = chance(20);
  no_times_ = chance(20);
  store_fault_percent_ = chance(30) ? static_cast<int>(3 + below(15)) : 0;
  store_rng_.seed(rng_());
  if (chance(30)) {
    // The storage takes one of the next uploads and its reply is lost, or
    // answers 504 without taking it.
    const int at = files_.count(FilesRoute::Storage) + static_cast<int>(below(3));
    if (chance(50))
      files_.fail_after_work(FilesRoute::Storage, chance(50) ? 0 : 504, 1, at);
    else
      files_.refuse(FilesRoute::Storage, 504, std::nullopt, 1, at);
  }
  log_.push_back(fmt::format("faults: cut {} no sizes {} no times {} store {}%", cut_, no_sizes_, no_times_,
                             store_fault_percent_));
}

void Model::clear_faults() {
  std::lock_guard g(mu_);
  cut_ = 0;
  no_sizes_ = no_times_ = false;
  store_fault_percent_ = 0;
  save_during_download_.reset();
}

bool Model::pass_here() {
  note_before_pass();
  plug_in_again();
  sync::set_file_system_view(view_);
  std::optional<Result<app::SyncRunReport, sync::LinkError>> report;
  {
    WithoutFileRights rights;
    report = h_.core->sync_engine->run_link_pass(link_, false, {});
  }
  ++result_.passes;
  bool faults = false;
  {
    bool failing = false;
    {
      std::lock_guard g(mu_);
      failing = store_fault_percent_ > 0;
      faults = failing || cut_ != 0 || no_sizes_ || no_times_;
    }
    note_posts(failing);
  }
  clean_pass_ = false;
  if (!*report) {
    report_failure("the pass did not run: " + report->error().display());
    return false;
  }
  const auto& details = (*report)->details;
  note_after_pass(details["files"].is_object() ? 2 : 1);
  clean_pass_ = !faults && details["errors"].empty() && details["files"].is_object();
  if (!details["errors"].empty()) log_.push_back("pass errors: " + details["errors"].dump());
  if (std::getenv("MO_SYNC_MODEL_STATE")) {
    log_.push_back("import: " + details["up"].dump());
    log_.push_back("files: " + details["files"].dump());
  }
  return !details["up"].is_null();
}

void Model::pass_in_helper() {
  note_before_pass();
  plug_in_again();
  close_core();
  const std::string point(kModelKillPoints[below(kModelKillPoints.size())]);
  const std::string count = std::to_string(1 + below(3));
  // Without the rights of root, as a pass in the program has: a folder
  // without rights is unreadable to it.
  HeldProcess child(core_hold_program(),
                    {"--without-file-rights", "--data", data_dir().string(), "--site", http_.base_url(),
                     "--scan-cap", std::to_string(kModelPdfCap), "--scan-max-bytes", std::to_string(kModelPdfBytes),
                     "--scan-max-depth", std::to_string(kModelDepth), "--files-max-path",
                     std::to_string(files_max_path()), "--fs-view", sync::serialize_file_system_view(view_),
                     "--hold-at", point, "--hold-count", count, "sync-pass", std::to_string(link_)});
  bool unreadable = false;
  for (const auto& [p, _] : locked_) unreadable = unreadable || !pdfs_.contains(p);
  const FilesOutOfSight files_out = files_out_of_sight();
  const bool refused = files_out.unreadable || !files_out.refused.empty() || !hollow_.empty() ||
                       folder_away_ || pdf_away_;
  clean_pass_ = false;
  if (!child.started()) {
    report_failure("the helper program did not start");
  } else if (child.wait_for_line("held at " + point, std::chrono::seconds(120))) {
    child.kill();
    // Killed inside the Files stage's loop: it walked first.
    note_after_pass(point.starts_with("files.") ? 2 : 0);
    ++result_.kills;
    unread_kills_ += unreadable;
    refused_kills_ += refused;
    log_.push_back("killed at " + point + " #" + count);
  } else {
    child.wait();
    note_after_pass(1);
    ++result_.passes;
    log_.push_back("helper pass ran to its end");
  }
  note_posts(false);
  open_core();
}

void Model::report_failure(const std::string& what) {
  if (!result_.failure.empty()) return;
  std::string text = fmt::format("seed {} round {}: {}\n  this round:", run_.seed, round_, what);
  for (const std::string& l : log_) text += "\n    " + l;
  if (std::getenv("MO_SYNC_MODEL_STATE")) {
    text += "\n  the folder:";
    const Seen seen = seen_by_scan();
    for (const auto& [p, c] : pdfs_)
      text += fmt::format("\n    {} paper {}{}{}", p, c, seen.visible.contains(p) ? "" : " (unread)",
                          locked_.contains(p) ? " (locked)" : "");
    for (const auto& [l, t] : links_) text += fmt::format("\n    {} -> {}", l, t);
    for (const auto& [p, m] : locked_) text += fmt::format("\n    locked {} {:o}", p, m);
    text += "\n  the rows:";
    for (const engine::PdfEntry& e : engine::load_pdf_entries(*h_.core->store, link_)) {
      auto c = std::find(content_sha_.begin(), content_sha_.end(), e.entry.sha256.value_or(""));
      text += fmt::format("\n    {} paper {} {}", e.path(), c - content_sha_.begin(), sync::serialize_pdf_record(e.record));
    }
    text += "\n  Files here:";
    for (const auto& [p, b] : local_files()) text += fmt::format("\n    {} \"{}\"", p, b);
    text += "\n  Files on the service:";
    for (const auto& [p, f] : files_.files())
      text += fmt::format("\n    {} \"{}\" {}", p, f.bytes, f.last_modified.value_or("(no time)"));
    if (auto all = store::list_sync_entries(*h_.core->store, link_))
      for (const store::SyncEntry& e : *all)
        if (e.rel_path.starts_with(engine::kFileEntryPrefix)) {
          std::string bytes;
          if (auto v = versions_.find(e.sha256.value_or("")); v != versions_.end()) bytes = v->second;
          text += fmt::format("\n    row {} \"{}\" {}", e.rel_path, bytes, e.remote_etag.value_or("-"));
        }
    text += "\n  earlier rounds:";
    for (const std::string& l : history_) text += "\n    " + l;
  }
  result_.failure = std::move(text);
}

void Model::check_store() {
  auto db = sql::Connection::open_read_only((data_dir() / "morsella.db").string());
  if (!db) return report_failure("the database does not open: " + db.error().message);
  auto st = db->prepare("PRAGMA integrity_check");
  if (!st) return report_failure("integrity check: " + st.error().message);
  auto row = st->step();
  auto text = row && *row ? st->get_text(0) : sql::SqlResult<std::string>(std::string("no answer"));
  if (!text || *text != "ok") report_failure("the database fails its integrity check: " + (text ? *text : text.error().message));
}

// No version either side held is gone from both, unless its holder replaced
// or deleted it; nothing local, and no record, holds bytes nobody wrote.
void Model::check_files() {
  std::set<std::string> present;
  for (const auto& [p, bytes] : local_files()) {
    const std::string sha = crypto::sha256_hex(bytes);
    std::lock_guard g(mu_);
    if (!versions_.contains(sha)) return report_failure("Files/" + p + " holds bytes nobody wrote: a cut body? " + bytes.substr(0, 40));
    present.insert(sha);
  }
  for (const auto& [p, f] : files_.files()) present.insert(crypto::sha256_hex(f.bytes));
  {
    std::lock_guard g(mu_);
    for (const auto& [sha, bytes] : versions_)
      if (!superseded_.contains(sha) && !present.contains(sha))
        return report_failure("the version \"" + bytes + "\" is gone from both sides");
  }
  auto entries = store::list_sync_entries(*h_.core->store, link_);
  if (!entries) return report_failure("the entries do not read: " + entries.error().display());
  for (const store::SyncEntry& e : *entries) {
    if (!e.rel_path.starts_with(engine::kFileEntryPrefix)) continue;
    std::lock_guard g(mu_);
    if (!e.sha256 || !versions_.contains(*e.sha256))
      return report_failure(e.rel_path + " is recorded with bytes nobody wrote");
  }
}

// What the user typed or chose sits on a file with those bytes while they
// can be read, and never on other bytes; with nothing out of sight, every
// PDF read has its row and no row is left of a PDF gone.
void Model::check_pdfs() {
  const Seen seen = seen_by_scan();
  const auto entries = engine::load_pdf_entries(*h_.core->store, link_);
  auto choice_of = [&](const sync::PdfRecord& r, int content) {
    int c = 0;
    if (r.manual && r.ident == fmt::format("doi:10.5555/model.{}", content)) c |= 1;
    if (r.state == sync::PdfState::Ignored) c |= 2;
    return c;
  };
  std::map<std::string, const engine::PdfEntry*> by_path;
  for (const engine::PdfEntry& e : entries) by_path.emplace(std::string(e.path()), &e);
  // The content a path holds now, read by the scan or not.
  auto holds = [&](const std::string& p) -> std::optional<int> {
    if (auto f = pdfs_.find(p); f != pdfs_.end()) return f->second;
    if (auto l = links_.find(p); l != links_.end())
      if (auto f = pdfs_.find(l->second); f != pdfs_.end()) return f->second;
    return std::nullopt;
  };
  // A row whose file the scan could not read keeps what it was; a row of a
  // file it read holds that file's bytes.
  for (const auto& [content, chosen] : choices_) {
    // Never lost while the bytes are anywhere in the folder.
    bool anywhere = false, recorded = false;
    for (const auto& [p, c] : pdfs_) anywhere = anywhere || c == content;
    for (const engine::PdfEntry& e : entries)
      recorded = recorded || (e.entry.sha256 == content_sha_[content] && (choice_of(e.record, content) & chosen) != 0);
    if (anywhere && !recorded) return report_failure(fmt::format("what the user chose for paper {} is lost", content));
    bool readable = false, kept = false;
    for (const auto& [p, c] : seen.visible) readable = readable || c == content;
    for (const engine::PdfEntry& e : entries) {
      const std::string p(e.path());
      if (e.entry.sha256 == content_sha_[content] && (choice_of(e.record, content) & chosen) != 0 &&
          (seen.visible.contains(p) ? seen.visible.at(p) == content : holds(p).has_value()))
        kept = true;
    }
    // A record may wait where it is while its bytes may have gone where the
    // scan cannot look; else it is on its file.
    if (readable && !kept && !seen.may_hold(content, contents_[content].size())) {
      std::string where;
      for (const auto& [p, c] : seen.visible)
        if (c == content) where += " [" + p + "]";
      for (const engine::PdfEntry& e : entries)
        if (e.entry.sha256 == content_sha_[content])
          where += " row " + std::string(e.path()) + " " + sync::serialize_pdf_record(e.record);
      return report_failure(
          fmt::format("what the user chose for paper {} is on none of its files:{}", content, where));
    }
  }
  for (const engine::PdfEntry& e : entries) {
    const std::string path(e.path());
    auto visible = seen.visible.find(path);
    // Never, not even while a place is unread: a record whose bytes went
    // where the scan cannot look waits by its content, not on a file that
    // holds other bytes.
    if (visible != seen.visible.end() && e.entry.sha256 != content_sha_[visible->second])
      return report_failure(path + "'s row holds other bytes than the file");
    if (!e.record.manual && e.record.state != sync::PdfState::Ignored) continue;
    // A choice never lands on bytes it was not made for.
    auto content = std::find(content_sha_.begin(), content_sha_.end(), e.entry.sha256.value_or(""));
    if (content == content_sha_.end()) return report_failure(path + "'s row holds unknown bytes");
    const int id = static_cast<int>(content - content_sha_.begin());
    auto chosen = choices_.find(id);
    if (chosen == choices_.end() || (chosen->second & choice_of(e.record, id)) == 0)
      return report_failure(fmt::format("{} carries a choice made for other bytes than paper {}", path, id));
  }
  for (const auto& [p, _] : seen.visible)
    if (!by_path.contains(p)) return report_failure(p + " is read by the scan and has no row");
  // A row of a PDF gone from sight is left only while a place the scan
  // cannot look at may hold its bytes: a place refused by its name or depth
  // holds back no row but those whose bytes it holds.
  for (const engine::PdfEntry& e : entries) {
    const std::string p(e.path());
    // A file it cannot read at the row's path is not gone.
    if (seen.visible.contains(p) || seen.too_large.contains(p) || seen.unread_here.contains(p)) continue;
    auto content = std::find(content_sha_.begin(), content_sha_.end(), e.entry.sha256.value_or(""));
    if (content == content_sha_.end() ||
        !seen.may_hold(static_cast<int>(content - content_sha_.begin()), contents_[content - content_sha_.begin()].size()))
      return report_failure(p + " is gone and its row is left, though no place the scan cannot look at holds it");
  }
}

// A typed identifier, once sent, keeps its paper id
// and its sent mark on the bytes it was typed for as long as they are in the
// folder, wherever they moved; a row's paper id is always the one the
// service gave its identifier.
// A typed identifier is posted once (the allowance is ample, so nothing is
// refused and sent again), unless the store failed to record the post. A
// name that holds an identifier is another matter: new bytes under that
// name are a new paper to send.
void Model::note_posts(bool store_failing) {
  const auto batches = imports_.posted();
  for (; batches_seen_ < batches.size(); ++batches_seen_)
    for (const std::string& id : batches[batches_seen_]) {
      const std::string key = text::ascii_lower(id);
      if (!key.starts_with("doi:10.5555/model.")) continue;
      auto [it, first] = posted_.emplace(key, store_failing);
      if (!first && !it->second) return report_failure("the identifier " + id + " is posted twice");
      it->second = store_failing;
    }
}

void Model::check_imports() {
  std::map<std::string, int64_t> paper_of;
  for (const auto& [id, paper] : imports_.joined()) paper_of.emplace(text::ascii_lower(id), paper);
  const auto entries = engine::load_pdf_entries(*h_.core->store, link_);
  for (const engine::PdfEntry& e : entries) {
    if (!e.record.paper_id || !e.record.ident) continue;
    auto given = paper_of.find(text::ascii_lower(*e.record.ident));
    if (given != paper_of.end() && given->second != *e.record.paper_id)
      return report_failure(fmt::format("{} holds paper id {} for {}, which the service gave paper id {}", e.path(),
                                        *e.record.paper_id, *e.record.ident, given->second));
  }
  for (const auto& [content, chosen] : choices_) {
    if ((chosen & 1) == 0) continue;
    const std::string ident = fmt::format("doi:10.5555/model.{}", content);
    std::optional<int64_t> sent_as;
    for (const engine::PdfEntry& e : entries)
      if (e.entry.sha256 == content_sha_[content] && e.record.ident == ident && e.record.sent && e.record.paper_id)
        sent_as = *e.record.paper_id;
    auto known = sent_.find(content);
    if (known == sent_.end()) {
      if (sent_as) sent_.emplace(content, *sent_as);
      continue;
    }
    bool anywhere = false;
    for (const auto& [p, c] : pdfs_) anywhere = anywhere || c == content;
    if (!anywhere) continue;
    if (!sent_as)
      return report_failure(fmt::format("paper {} was sent as paper id {}: its sent mark is lost", content, known->second));
    if (*sent_as != known->second)
      return report_failure(fmt::format("paper {} was sent as paper id {} and now holds {}", content, known->second, *sent_as));
  }
}

// Every place the scan refuses to look at, where it can look, is named in
// the sync page's skipped list (in a lossy rendering of its name), and so
// is every row kept for a PDF gone from its path, with the place that may
// hold it.
void Model::check_skipped() {
  std::set<std::string> places;
  for (const auto& [p, _] : pdfs_)
    if (auto place = refused_place(p); place && !folder_locked(*place)) places.insert(*place);
  if (folder_away_)
    if (auto place = refused_place(folder_away_->to + "/x.pdf"); place && !folder_locked(*place)) places.insert(*place);
  for (const std::string& h : hollow_)
    if (auto place = refused_place(h + "/x.pdf"); place && !folder_locked(*place)) places.insert(*place);
  auto summary = engine::load_link_summary(*h_.core, link_);
  if (!summary) return report_failure("the link summary does not load: " + summary.error().display());
  for (const engine::PdfEntry& e : engine::load_pdf_entries(*h_.core->store, link_)) {
    const std::string p(e.path());
    if (pdfs_.contains(p) || links_.contains(p) || engine::is_waiting_place(p)) continue;
    if (std::none_of(summary->skipped.begin(), summary->skipped.end(),
                     [&](const sync::SkippedPdf& s) { return s.path == p && s.held_by; }))
      return report_failure(p + " is gone from its path and its row is kept, but the skipped list does not say why");
  }
  for (const std::string& place : places) {
    const std::string shown = text::to_valid_utf8(place);
    if (std::none_of(summary->skipped.begin(), summary->skipped.end(),
                     [&](const sync::SkippedPdf& s) { return s.path == shown || s.path == shown + "/"; })) {
      std::string listed;
      for (const sync::SkippedPdf& s : summary->skipped) listed += " [" + s.path + "]";
      return report_failure(fmt::format("{} is not named in the skipped list:{}", shown, listed));
    }
  }
}

// After a pass that ran to its end without faults, a Files file gone from
// its path whose copy the service keeps as it was synced is one the pass
// held back: a folder it cannot read, or a place it refuses that holds the
// file's bytes, must be there, and the report names the file in its
// skipped list.
void Model::check_held_deletions() {
  if (!clean_pass_ || !result_.failure.empty()) return;
  auto entries = store::list_sync_entries(*h_.core->store, link_);
  if (!entries) return report_failure("the entries do not read: " + entries.error().display());
  std::optional<sync::FilesReport> report;
  if (auto text = store::kv_get(*h_.core->store, sync::files_report_key(link_)); text && *text)
    if (auto r = sync::deserialize_files_report(**text)) report = std::move(*r);
  const FilesOutOfSight out = files_out_of_sight();
  bool held = false;
  for (const store::SyncEntry& e : *entries) {
    if (!e.rel_path.starts_with(engine::kFileEntryPrefix) || !e.sha256) continue;
    const std::string p = e.rel_path.substr(engine::kFileEntryPrefix.size());
    if (fs::is_regular_file(files_root_ / p)) continue;
    const std::optional<std::string> served = files_.bytes(p);
    if (!served || crypto::sha256_hex(*served) != *e.sha256) continue;
    held = true;
    if (!may_hold(out, p, *e.sha256)) {
      std::string ledger;
      for (const Sighting& s : sightings_[p])
        ledger += fmt::format("\n    seen: file {} document {} {} at {}", s.rec, s.lineage, s.sure ? "surely" : "maybe",
                              s.began);
      for (const auto& [w, _] : out.files) {
        auto at = at_.find(w);
        if (at == at_.end()) continue;
        const Rec& r = recs_.at(at->second);
        ledger += fmt::format("\n    refused {}: file {} document {} made {} touched {}", text::to_valid_utf8(w),
                              at->second, r.lineage, r.made, r.touched);
      }
      return report_failure("the deletion of Files/" + p +
                            " is held back, though no place the walk leaves out holds it; the ledger:" + ledger);
    }
    // Inside a folder that cannot be read the file is named unreadable,
    // beside the folder; elsewhere with the place that may hold it.
    const bool named = report && std::any_of(report->skipped.begin(), report->skipped.end(),
                                             [&](const sync::SkippedFile& s) { return s.path == p; });
    if (!named) return report_failure("the deletion of Files/" + p + " is held back, and the report does not name it");
  }
  held_rounds_ += held;
}

SyncModelResult Model::play() {
  choose_world();
  fs::create_directories(folder_);
  for (const char* f : {"a/b", "c", "Files/d/e"}) fs::create_directories(folder_ / f);
  install_service_hook();
  imports_.set_allowance(1'000'000'000, 0);
  open_core();
  link_ = h_.add_link(folder_, {true, false, true}, 7);
  for (round_ = 1; round_ <= run_.rounds && result_.failure.empty(); ++round_) {
    if (std::getenv("MO_SYNC_MODEL_STATE")) {
      history_.push_back(fmt::format("round {}", round_ - 1));
      history_.insert(history_.end(), log_.begin(), log_.end());
    }
    log_.clear();
    for (auto it = unlock_at_.begin(); it != unlock_at_.end();) {
      if (it->second > round_) {
        ++it;
        continue;
      }
      ::chmod((folder_ / it->first).c_str(), pdfs_.contains(it->first) ? 0644 : 0755);
      log_.push_back("unlock " + it->first);
      locked_.erase(it->first);
      it = unlock_at_.erase(it);
    }
    if (save_over_) {
      const std::string p = *save_over_;
      save_over_.reset();
      if (!pdfs_.contains(p) && !links_.contains(p) && !fs::exists(folder_ / p) &&
          !(folder_away_ && at_or_under(p, folder_away_->from)))
        save_new_paper(p);
    }
    for (size_t i = 1 + below(3); i > 0; --i) user_pdf_step();
    if (chance(40)) user_types_or_ignores();
    for (size_t i = below(3); i > 0; --i) user_files_step();
    for (size_t i = below(3); i > 0; --i) member_step();

    choose_faults();
    bool import_done = false, by_helper = false;
    for (size_t i = 1 + below(2); i > 0 && result_.failure.empty(); --i) {
      if (run_.kills && chance(50)) {
        pass_in_helper();
        by_helper = true;
      } else {
        import_done = pass_here();
        by_helper = false;
      }
    }
    clear_faults();
    check_store();
    check_files();
    if (by_helper || !import_done) {
      // The import stage did not come to its end (a store write failed, or
      // the program was killed): one more pass, as the next one would.
      if (!pass_here()) report_failure("a pass without faults did not end its import stage");
      check_store();
      check_files();
    }
    {
      std::lock_guard g(mu_);
      if (!delete_fault_.empty()) report_failure(delete_fault_);
    }
    check_held_deletions();
    check_pdfs();
    check_imports();
    check_skipped();
    result_.rounds = round_;
  }
  // Rights back, so the folder can be removed.
  for (const auto& [p, _] : locked_) ::chmod((folder_ / p).c_str(), pdfs_.contains(p) ? 0644 : 0755);
  close_core();
  sync::set_file_system_view(std::nullopt);
  result_.summary =
      fmt::format("seed {}: {} rounds, {} passes, {} killed ({} while a folder was unreadable, {} while a place "
                  "was refused or unreadable), {} contents, {} typed identifiers sent, {} versions, {} Files "
                  "deletions sent beside a refused place, {} rounds ending with Files deletions held, {} edits "
                  "out of sight, {} Files files in the ledger; the file system: {}",
                  run_.seed, result_.rounds, result_.passes, result_.kills, unread_kills_, refused_kills_,
                  contents_.size(), sent_.size(), versions_.size(), sent_beside_, held_rounds_, refused_edits_,
                  next_rec_, sync::serialize_file_system_view(view_));
  return result_;
}

}  // namespace

SyncModelResult run_sync_model(const SyncModelRun& run) {
  Model model(run);
  return model.play();
}

}  // namespace mo::testing
