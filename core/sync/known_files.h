// What the Files sync knows of each file of a link's Files folder beyond
// its entry, kept in one record with one reader and one writer: who each
// file is (its inode and birth time) as a walk last saw it at its path,
// and, for a synced file missing from its path, when a walk last saw it
// there, with the last walk's clock reading. A synced file moved where the
// walk does not look and worked on there is known by who it is; one renamed
// there and saved anew by an editor, only by being made since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/store/store.h"
#include "core/sync/file_identity.h"
#include "core/sync/files_scan.h"

namespace mo::sync {

// "sync.files_known.{link_id}", compact JSON: the last walk's clock (as the
// file system stamped a file made as it began, the boot's own clock then in
// nanoseconds, and the boot's id), then per file in path order its path,
// inode and birth time (0: not kept), and for a synced file missing from
// its path, when a walk last saw it there (null: not known):
// {"walk":[1767607200000000000,5123456789,"0b1e…"],"files":[["notes/x.txt",131077,1767600000123456789],["y.txt",131078,0,1767600000000000000]]}
std::string files_known_key(int64_t link_id);
// The records it takes the place of, read once and removed when it is
// first written: "sync.files_ids.{}", "sync.files_placed.{}",
// "sync.files_seen.{}" and "sync.files_found.{}".
std::vector<std::string> files_known_replaced_keys(int64_t link_id);

// What the file system's clock read as a walk began.
struct WalkClock {
  int64_t at = 0;       // as the file system stamps a file made then, in nanoseconds
  int64_t boot = 0;     // the boot's own clock (CLOCK_BOOTTIME) then, in nanoseconds
  std::string boot_id;  // empty: not known
  bool operator==(const WalkClock&) const = default;
};

// The stamp the file system gives a file made in `folder` now: a file
// ".mo-probe-" and 8 hexadecimal digits made there and removed at once, so
// that a share whose clock lags, or a file system that keeps whole seconds,
// is read by its own clock. Where none can be made there, the computer's
// coarse clock less two seconds (the coarsest stamps, FAT's, are two
// seconds).
WalkClock read_walk_clock(const std::filesystem::path& folder);
inline constexpr std::string_view kProbePrefix = ".mo-probe-";

struct KnownFile {
  FileIdentity who;  // ino 0: not known
  bool missing = false;  // a synced file missing from its path
  std::optional<int64_t> seen_at;  // missing: when a walk last saw it there (none: not known)
  // Missing: where a look last found the file that is it or may be (its
  // path below the Files folder in the bytes on disk; empty: none), looked
  // at first by the next look.
  std::string found_at;
  bool operator==(const KnownFile&) const = default;
};

struct KnownFiles {
  std::optional<WalkClock> walk;
  std::map<std::string, KnownFile> files;
  bool operator==(const KnownFiles&) const = default;
};

std::string serialize_known_files(const KnownFiles& known);
// None unless it is exactly such a record (paths once each, in order).
// With `keep`, only the files it keeps are kept (the rest is read over).
using KeepKnownFile = std::function<bool(std::string_view path, const KnownFile& file)>;
std::optional<KnownFiles> parse_known_files(std::string_view text, const KeepKnownFile& keep = {});

// The record's reader and writer for one pass of one link, over the files
// its walk found (`walked`, which outlives it): who they are is taken from
// the walk when the record is written, never held twice.
class KnownFilesRecord {
 public:
  KnownFilesRecord(store::LibraryStore& store, int64_t link_id, const std::map<std::string, LocalFile>& walked)
      : store_(store), link_id_(link_id), walked_(walked) {}

  // Reads the record, or where there is none yet the records it takes the
  // place of, keeping what the walk cannot tell again (the files it did
  // not find). A record that does not read (of another type in the store,
  // cut, or from elsewhere) is built anew. Fails only when the store does.
  Result<Unit, std::string> load();

  // Takes in the walk that began at `clock`, where the sync knows the files
  // at `known_paths`. A file found keeps who it is now; a known file
  // missing keeps who it was and the time a walk last saw it at its path:
  // the last walk's, the first time it is missed. A clock set back since
  // that walk (the file system's clock behind where the boot's own says it
  // should be, or, across a restart, behind that walk) takes every such
  // time back to where the clock now says that walk was (to the beginning
  // of time across a restart: files made since then may bear any stamp).
  void take_walk(const WalkClock& clock, const std::vector<std::string_view>& known_paths);

  // What is known of a known file missing from its path, if anything.
  const KnownFile* file(std::string_view path) const;
  const std::optional<WalkClock>& walk() const { return walk_; }

  // A missing file found holding its bytes, where no walk saw who it was
  // or nothing tells when it was last seen (a record from before they were
  // kept): the file found is who it is from now on, and it was seen as this
  // walk began, so that a file made there since may be it saved anew.
  void learn(std::string_view path, const FileIdentity& who);
  // Where a look found the file that is a missing file, or may be.
  void found_at(std::string_view path, std::string raw);

  // Writes the record, and removes those it takes the place of, in one
  // transaction.
  Result<Unit, std::string> save();

  // A file a step put in place where the walk could not have seen it (a
  // conflict copy), noted before its entry says it is synced; false when
  // the record cannot be written, and the step then writes no entry.
  bool note_placed(const std::string& path, const FileIdentity& who);

 private:
  store::LibraryStore& store_;
  int64_t link_id_;
  const std::map<std::string, LocalFile>& walked_;
  KnownFiles before_;  // as read: what the walk cannot tell again
  std::optional<WalkClock> walk_;
  std::map<std::string, KnownFile> missing_;
  std::map<std::string, FileIdentity> placed_;
};

}  // namespace mo::sync
