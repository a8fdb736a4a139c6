#include "core/offline/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/offline/paths.h"

namespace mo::offline {
namespace {

OfflineError io_errno(int err) { return OfflineError::io(errno_text(err)); }

// This paper's recorded bytes, a negative sum taken as 0.
OfflineResult<uint64_t> recorded_bytes(const BundleTarget& t) {
  MO_TRY_ASSIGN(int64_t sum, store::bundle_size(t.store, t.paper_id));
  return sum < 0 ? uint64_t{0} : static_cast<uint64_t>(sum);
}

// Writes the bytes to `tmp` in the folder `dir` and renames it over `name`.
// On failure the temporary file is gone and the error is the system's.
OfflineResult<Unit> replace_file_at(int dir, const std::string& name, std::string_view bytes) {
  std::string tmp = name + ".tmp";
  // A leftover from an interrupted save (or anything else squatting on the
  // name, a symbolic link included) is cleared so the create below can
  // insist on a new file.
  ::unlinkat(dir, tmp.c_str(), 0);
  Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(io_errno(errno));

  int err = 0;
  bool ok = write_all(out.get(), bytes, err);
  if (::close(out.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(io_errno(err));
  }
  return Unit{};
}

constexpr int kMaxRemoveDepth = 128;

// Removes `name` inside the folder `dir`: a file or link is unlinked, a
// folder is emptied through descriptors opened with O_NOFOLLOW, so a link
// swapped in meanwhile is removed as a link and never walked into.
void remove_at(int dir, const char* name, int depth) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) return;
  if (depth >= kMaxRemoveDepth) return;
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  for (const auto& e : entries) {
    remove_at(::dirfd(d), e.c_str(), depth + 1);
    test_hook(kHookTreeEntryRemoved);
  }
  ::closedir(d);
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

OfflineResult<uint64_t> storage_room_left(const BundleTarget& t) {
  MO_TRY_ASSIGN(uint64_t mine, recorded_bytes(t));
  uint64_t used = text::sat_add(t.others_bytes, mine);
  return used >= t.cap ? uint64_t{0} : t.cap - used;
}

OfflineResult<Unit> check_storage_cap(const BundleTarget& t, uint64_t new_bytes) {
  MO_TRY_ASSIGN(uint64_t mine, recorded_bytes(t));
  // Saturating: a sum past 2^64 is over any cap the user can set, rather
  // than wrapping round to something small that would pass.
  uint64_t total = text::sat_add(text::sat_add(new_bytes, t.others_bytes), mine);
  if (total > t.cap) return fail(OfflineError::cap_exceeded(t.cap));
  return Unit{};
}

OfflineResult<Unit> write_bundle_file(const BundleTarget& t, std::string_view rel_path,
                                      std::string_view kind, std::string_view bytes) {
  MO_TRY(check_storage_cap(t, bytes.size()));
  MO_TRY(offline_safe_join(t.dir, rel_path));
  std::vector<std::string> parts = text::path_components(rel_path);

  std::error_code ec;
  std::filesystem::create_directories(t.dir, ec);
  if (ec) return fail(OfflineError::io(ec.message()));
  Fd dir(::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(io_errno(errno));

  // Folders below the bundle folder are created and entered one at a time
  // with O_NOFOLLOW, so a link planted inside a bundle cannot carry the
  // write anywhere else.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) return fail(io_errno(errno));
    Fd sub(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail(io_errno(errno));
    dir = std::move(sub);
  }
  MO_TRY(replace_file_at(dir.get(), parts.back(), bytes));

  std::string digest = crypto::sha256_hex(bytes);
  return store::upsert_bundle_file(t.store, t.paper_id, rel_path, kind,
                                   static_cast<int64_t>(bytes.size()), digest);
}

OfflineResult<Unit> write_bundle_json(const BundleTarget& t, std::string_view rel_path,
                                      std::string_view kind, const json::SortedJson& value) {
  std::string buffer;
  try {
    buffer = json::to_pretty(value);
  } catch (const std::exception& e) {
    return fail(OfflineError::io(e.what()));
  }
  return write_bundle_file(t, rel_path, kind, buffer);
}

void remove_bundle_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

bool remove_bundle_tree(const std::filesystem::path& given) {
  std::filesystem::path path = given.has_filename() ? given : given.parent_path();
  std::filesystem::path parent = path.parent_path();
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT;  // no parent: nothing there to remove
  remove_at(dir.get(), name.c_str(), 0);
  struct stat st;
  return ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

OfflineResult<Unit> record_step_done(store::LibraryStore& store, Clock& clock,
                                     store::BundleRow& bundle, std::string_view step) {
  if (!steps_contain(bundle.steps_done, step)) bundle.steps_done.emplace_back(step);
  return store::save_bundle(store, clock, bundle);
}

bool steps_contain(const std::vector<std::string>& steps, std::string_view step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

app::OfflineStage stage_of_step(std::string_view step) {
  using S = app::OfflineStage;
  if (step == "meta") return S::Meta;
  if (step == "transcript") return S::Transcript;
  if (step == "figures") return S::Figures;
  if (step == "pdf") return S::Pdf;
  if (step == "insights") return S::Insights;
  if (step == "references") return S::References;
  if (step == "citations") return S::Citations;
  if (step == "evidence") return S::Evidence;
  return S::Index;
}

bool is_cancel_requested(const CancelSet& cancels, int64_t paper_id) {
  return cancels.contains(paper_id);
}

}  // namespace mo::offline
