#include "core/sync/mirror_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/test_hook.h"
#include "core/base/text.h"
#include "core/sync/mirror_fs.h"
#include "core/sync/mirror_names.h"
#include "core/sync/names.h"
#include "core/sync/scan.h"

namespace mo::sync {

namespace {

std::atomic<const MirrorIoHooks*> g_hooks{nullptr};

// Temporary names drawn before giving up: each draw is 32 fresh random bits,
// so only a folder filled on purpose clashes more than once.
constexpr int kMaxTempDraws = 64;
constexpr size_t kCopyBuffer = 65'536;

uint32_t draw_random32() {
  if (const MirrorIoHooks* h = g_hooks.load(); h && h->random32) return h->random32();
  std::string bytes = crypto::random_bytes(4);
  uint32_t v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

std::string draw_temp_name() { return fmt::format("{}{:08x}", kMirrorTempPrefix, draw_random32()); }

int hard_link(const std::filesystem::path& from, int to_dir, const std::string& to) {
  if (const MirrorIoHooks* h = g_hooks.load(); h && h->link) return h->link(from, to_dir, to);
  return ::linkat(AT_FDCWD, from.c_str(), to_dir, to.c_str(), 0) == 0 ? 0 : errno;
}

int write_bytes(int fd, std::string_view bytes) {
  if (const MirrorIoHooks* h = g_hooks.load(); h && h->write) return h->write(fd, bytes);
  int err = 0;
  return write_all(fd, bytes, err) ? 0 : err;
}

// A temporary file that is removed again unless it was renamed away.
struct TempName {
  int dir = -1;
  std::string name;
  TempName() = default;
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  void set(int in_dir, std::string temp_name) {
    dir = in_dir;
    name = std::move(temp_name);
  }
  ~TempName() {
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
  void kept() { name.clear(); }
};

// A new, empty temporary file in `dir`: never an existing name, never
// through a link planted at the name.
Result<Fd, int> create_temp(int dir, TempName& temp) {
  for (int i = 0; i < kMaxTempDraws; ++i) {
    std::string name = draw_temp_name();
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) {
      temp.set(dir, std::move(name));
      return fd;
    }
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

// The temporary name as a hard link to `from`; false when linking is not
// possible here (another file system, no permission, not a regular file),
// and the caller copies instead.
bool link_temp(const std::filesystem::path& from, int dir, TempName& temp) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (int i = 0; i < kMaxTempDraws; ++i) {
    std::string name = draw_temp_name();
    int err = hard_link(from, dir, name);
    if (err == 0) {
      temp.set(dir, std::move(name));
      return true;
    }
    if (err != EEXIST) return false;
  }
  return false;
}

// Copies `src` to the end into `dst`, hashing what it writes, so the hash is
// that of the bytes that arrived even when the source changes meanwhile.
Result<std::string, int> copy_hashing(int src, int dst) {
  std::vector<char> buf(kCopyBuffer);
  crypto::Sha256 hash;
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (int err = write_bytes(dst, chunk)) return fail(err);
    hash.update(chunk);
  }
  return hash.hex();
}

// A regular file opened for reading; a pipe or device in its place fails at
// once instead of stalling the copy.
Result<Fd, int> open_regular(int dir, const char* name, int extra_flags) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags));
  if (!fd) return fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return fd;
}

// Fills a new temporary file in `dir` with a copy of `src`: its name and the
// hash of what was copied. The file is gone again on failure.
Result<std::string, int> copy_to_temp(int src, int dir, TempName& temp) {
  MO_TRY_ASSIGN(Fd out, create_temp(dir, temp));
  MO_TRY_ASSIGN(std::string hash, copy_hashing(src, out.get()));
  if (::close(out.release()) != 0) return fail(errno);
  return hash;
}

Result<Fd, int> open_target_folder(const MirrorTarget& t) { return open_dirs_below(t.root, t.folders); }

// Where the mirror may write the joined path: the canonical linked folder
// and the names below it. The linked folder must still be there.
Result<MirrorTarget, std::string> target_of(const std::filesystem::path& linked_folder,
                                            const std::filesystem::path& joined) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(linked_folder, ec);
  if (ec) return fail(ec.message());
  std::filesystem::path rel = joined.lexically_relative(root);
  std::vector<std::string> parts = text::path_components(rel.generic_string());
  if (rel.empty() || parts.empty() || parts.front() == "..")
    return fail(std::string("the linked folder changed while it was being mirrored"));
  MirrorTarget t{std::move(root), {}, parts.back()};
  parts.pop_back();
  t.folders = std::move(parts);
  return t;
}

std::string folder_part_plus(std::string_view relative, std::string_view name) {
  size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  return std::string(relative.substr(0, slash + 1)) + std::string(name);
}

// Keeps the user's version of the target under "{stem} (edited copy){ext}"
// beside it, leaving the target's name free; the copy's path under the
// mirror root. A file hard-linked elsewhere (the bundle) is copied rather
// than renamed, so the other name keeps its inode.
Result<std::string, std::string> keep_edit(const MirrorTarget& target, std::string_view relative,
                                           MirrorReport& report) {
  auto dir = open_target_folder(target);
  if (!dir) return fail(errno_text(dir.error()));
  std::string name = text::is_valid_utf8(target.name) ? target.name : std::string("file");
  FileNameParts parts = split_file_name(name);
  std::string wanted = parts.stem + " (edited copy)" + parts.extension;

  struct stat st;
  nlink_t links = ::stat(target.path().c_str(), &st) == 0 ? st.st_nlink : 1;
  if (links >= 2) {
    report.warnings.push_back(fmt::format(
        "{}: was edited in place through a hard link; the offline copy of this paper may differ "
        "(run a check)",
        relative));
    // Through a temporary file, so that a copy cut short never sits under
    // the edited-copy name.
    auto src = open_regular(dir->get(), target.name.c_str(), 0);
    if (!src) return fail(errno_text(src.error()));
    TempName temp;
    if (auto copied = copy_to_temp(src->get(), dir->get(), temp); !copied)
      return fail(errno_text(copied.error()));
    auto copy_name = move_to_free_name(dir->get(), temp.name, dir->get(), wanted);
    if (!copy_name) return fail(errno_text(copy_name.error()));
    temp.kept();
    if (::unlinkat(dir->get(), target.name.c_str(), 0) != 0) return fail(errno_text(errno));
    return folder_part_plus(relative, *copy_name);
  }
  auto copy_name = move_to_free_name(dir->get(), target.name, dir->get(), wanted);
  if (!copy_name) return fail(errno_text(copy_name.error()));
  return folder_part_plus(relative, *copy_name);
}

}  // namespace

std::filesystem::path MirrorTarget::path() const {
  std::filesystem::path p = root;
  for (const std::string& f : folders) p /= f;
  return p / name;
}

void set_mirror_io_hooks(const MirrorIoHooks* hooks) { g_hooks.store(hooks); }

void remove_mirror_leftovers(const std::filesystem::path& mirror_root) {
  // The tree is the mirror's own few levels, but the user may nest folders
  // in it at will: deeper than this is not looked at.
  constexpr size_t kMaxDepth = 32;
  struct Pending {
    Fd dir;
    size_t depth;
  };
  std::vector<Pending> stack;
  stack.push_back({Fd(::open(mirror_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), 0});
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    if (!folder.dir) continue;
    for (const std::string& name : folder_names_at(folder.dir.get())) {
      struct stat st;
      if (::fstatat(folder.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) && is_sync_temp_name(name, kMirrorTempPrefix)) {
        ::unlinkat(folder.dir.get(), name.c_str(), 0);
      } else if (S_ISDIR(st.st_mode) && folder.depth < kMaxDepth) {
        stack.push_back({Fd(::openat(folder.dir.get(), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                         folder.depth + 1});
      }
    }
  }
}

Result<std::optional<std::string>, WriteFailure> write_mirrored_file(const MirrorTarget& target,
                                                                     const MirrorSource& source,
                                                                     Placement placement) {
  auto failure = [](int err) { return fail(WriteFailure{errno_text(err), false}); };
  auto dir = open_target_folder(target);
  if (!dir) return failure(dir.error());

  TempName temp;
  std::optional<std::string> copied_hash;
  bool linked = source.kind == MirrorSource::Kind::BundleFile && source.hard_link &&
                link_temp(source.path, dir->get(), temp);
  if (!linked && source.kind == MirrorSource::Kind::BundleFile) {
    auto src = open_regular(AT_FDCWD, source.path.c_str(), O_NOFOLLOW);
    if (!src) return failure(src.error());
    auto hash = copy_to_temp(src->get(), dir->get(), temp);
    if (!hash) return failure(hash.error());
    copied_hash = std::move(*hash);
  } else if (!linked) {
    auto out = create_temp(dir->get(), temp);
    if (!out) return failure(out.error());
    if (int err = write_bytes(out->get(), source.text)) return failure(err);
    if (::close(out->release()) != 0) return failure(errno);
  }

  test_hook(kHookMirrorTempWritten);
  if (placement == Placement::Replace) {
    if (::renameat(dir->get(), temp.name.c_str(), dir->get(), target.name.c_str()) != 0)
      return failure(errno);
  } else if (int err = rename_noreplace(dir->get(), temp.name, dir->get(), target.name)) {
    return fail(WriteFailure{errno_text(err), err == EEXIST});
  }
  temp.kept();
  return copied_hash;
}

Result<Unit, std::string> record_managed_file(store::LibraryStore& store, Clock& clock,
                                              const std::filesystem::path& target,
                                              int64_t link_id, std::string_view key,
                                              std::string_view sha256) {
  struct stat st;
  int64_t size = 0, mtime = 0;
  if (::stat(target.c_str(), &st) == 0) {
    size = static_cast<int64_t>(st.st_size);
    mtime = file_time_nanos(st.st_mtim);
  }
  return store::upsert_sync_entry(store, clock, link_id, key, size, mtime, std::string(sha256),
                                  std::nullopt, kManagedState);
}

Result<Unit, std::string> mirror_file(store::LibraryStore& store, Clock& clock,
                                      const store::SyncLink& link, std::string_view relative,
                                      const MirrorSource& source, std::string_view wanted,
                                      MirrorReport& report) {
  std::string key = std::string(kManagedEntryPrefix) + std::string(relative);
  auto joined = join_under_root(link.folder, std::string(kMirrorRootName) + "/" + std::string(relative));
  if (!joined) {
    // The linked folder itself gone is not about this one file: skipping
    // every file with a warning would pass for a mirror that worked.
    if (joined.error().kind == SafePathError::Kind::RootUnreadable)
      return fail(joined.error().display());
    report.warnings.push_back(fmt::format("{}: not written ({})", relative, joined.error().display()));
    return Unit{};
  }
  MO_TRY_ASSIGN(MirrorTarget target, target_of(link.folder, *joined));
  const std::filesystem::path path = target.path();

  std::optional<std::string> previous;
  if (auto entry = store::get_sync_entry(store, link.id, key); entry && *entry)
    previous = (*entry)->sha256;

  auto write_and_record = [&](Placement placement) -> Result<bool, std::string> {
    auto written = write_mirrored_file(target, source, placement);
    if (!written) {
      if (written.error().target_appeared) return false;
      return fail(std::move(written.error().text));
    }
    test_hook(kHookMirrorFilePlaced);
    MO_TRY(record_managed_file(store, clock, path, link.id, key,
                               written->value_or(std::string(wanted))));
    return true;
  };

  // A file that turns up at a missing target between the look and the
  // rename is never written over: the decision is taken once more, and the
  // newcomer is then kept as an edited copy.
  for (int round = 0; round < 2; ++round) {
    if (!exists_nofollow(path)) {
      MO_TRY_ASSIGN(bool placed, write_and_record(Placement::IfAbsent));
      if (!placed) continue;
      ++report.files_written;
      return Unit{};
    }
    auto current = crypto::sha256_file_hex(path.string());
    if (!current) {
      report.warnings.push_back(fmt::format("{}: could not be read, left alone", relative));
      return Unit{};
    }
    if (*current == wanted) {
      if (previous != wanted) MO_TRY(record_managed_file(store, clock, path, link.id, key, wanted));
      ++report.files_unchanged;
      return Unit{};
    }
    if (previous && *previous == *current) {
      MO_TRY(write_and_record(Placement::Replace));
      ++report.files_replaced;
      return Unit{};
    }
    MO_TRY_ASSIGN(std::string copy, keep_edit(target, relative, report));
    report.edited_copies.push_back(std::move(copy));
    MO_TRY_ASSIGN(bool placed, write_and_record(Placement::IfAbsent));
    if (!placed) continue;
    ++report.files_written;
    return Unit{};
  }
  return fail(errno_text(EEXIST));
}

}  // namespace mo::sync
