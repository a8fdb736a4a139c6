// Whether a known file missing from where a walk looked is held, and by
// what: the one rule both walks (the PDF scan and the Files walk) ask
// before they let a missing known file count as gone.
//
// A walk leaves places out: folders it could not list or enter, files it
// could not read, and names it refuses (not text, holding "\" or a control
// character, too long a path, past the depth limit). A known file whose
// path lies in such a place is there, unseen. One missing elsewhere may
// have been moved in: a place that cannot be looked into may hold any, a
// file that could not be read any of its size, and a refused place, which
// can still be looked into by its bytes without being synced, holds what a
// look finds there:
//
// - its bytes (or, when its bytes cannot be read or were never known, a
//   file of its size); a file of its size and time to the nanosecond is
//   taken for it unread;
// - the file itself, by who it is (its inode, and its birth time where the
//   file system keeps one: a disk plugged in again as another device, or a
//   share mounted anew, keeps both), moved there and edited in any way;
// - a file put there since the missing file was last seen at its path (made
//   then by its birth time, or, where the file system keeps none, changed
//   then): renamed there and saved anew by an editor, nothing else of it is
//   left. A file there from before was not it: the missing file was at its
//   path then;
// - where nothing tells when it was last seen (a record from before such
//   times were kept), a file of its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/file_identity.h"

namespace mo::sync {

// A place a walk did not see into.
struct HiddenPlace {
  enum class Holds {
    Nothing,  // only the known files whose path lies in it (a link)
    Looked,   // what a look into it finds (refused by its name or depth)
    Any,      // any file (it could not be looked into)
    OfSize,   // a file of `size`, or any when the size is not known (a file that could not be read)
  };
  std::string shown;  // as the walk's report names it
  // A known path equal to this (a file) or below it (ending in "/"; ""
  // stands for the whole folder) lies in the place.
  std::optional<std::string> covers;
  Holds holds = Holds::Nothing;
  std::string raw;                // Looked: its path below the walk's root, in the bytes on disk
  std::optional<uint64_t> size;   // OfSize
  bool operator==(const HiddenPlace&) const = default;
};

// One file inside a place, as a look found it.
struct FoundFile {
  std::string raw;  // its path below the walk's root, in the bytes on disk
  FileIdentity who;
  bool operator==(const FoundFile&) const = default;
};

// A known file not found where the walk looked.
struct MissingFile {
  std::string_view path;
  std::string_view sha256;  // the bytes it had; empty when never known
  uint64_t size = 0;
  int64_t mtime = 0;
  // Its path was seen holding other bytes (written over): only its old
  // bytes are missing, and no place holds its path.
  bool path_seen = false;
  std::optional<FileIdentity> who;  // who it was where a walk last saw it
  // When a walk last saw it at its path, as the file system stamps (none:
  // not known).
  std::optional<int64_t> seen_at;
  bool by_name = false;  // a file of its name may be it (nothing tells when it was last seen)
  // Where a look last found the file that is it or may be (bytes below the
  // root; empty: none): looked at first, and when the file there still
  // holds it, nothing else is.
  std::string_view found_at;
};

// What holds a missing file.
struct Holder {
  size_t place = 0;  // in the places given
  bool covered = false;  // its path lies in that place
  // The file a look found there that is it, or may be.
  std::optional<FoundFile> file;
  // That file holds its bytes (or its size and time, or bytes that could not
  // be read): whoever that file is, it is the missing file's content.
  bool by_bytes = false;
  bool operator==(const Holder&) const = default;
};

// The test-hook point passed before each file a look reads.
inline constexpr std::string_view kHookRefusedLookReading = "sync.refused.reading";

// Whether an entry found inside a refused place takes part in its walk's
// sync (by the lossy text of its name); one that does not holds nothing,
// as it would anywhere else in the folder.
using TakesPart = bool (*)(std::string_view name, bool folder);

// For each missing file, in order, what holds it, or none: the user deleted
// it. A place that covers its path first (the most covering, "" before a
// folder); then, while some place could not be looked into at all, the
// first such place; then a look into the refused places (below `root`); then
// a file that could not be read, of its size. The look reads a file's bytes
// only for a file not held otherwise, each file once, never follows a
// link, opens nothing that can block (a pipe swapped in for a file is not
// read: it may be the file), and goes as deep as the folders go without
// recursion.
std::vector<std::optional<Holder>> what_holds(const std::string& root, const std::vector<HiddenPlace>& places,
                                              const std::vector<MissingFile>& missing, TakesPart takes_part);

}  // namespace mo::sync
