// Places a walk over a linked folder leaves out by their name or depth (a
// name that is not text, a name the Files sync refuses, a folder past the
// depth limit) are never synced, yet they can still be looked into by their
// bytes. A known file the user moved or renamed in there still has its
// bytes there; one the user deleted has not. Both walks (the PDF scan and
// the Files walk) ask here before they let a missing known file count as
// deleted. A file found in there once stays the same file while the user
// works on it there: edited in place it keeps its inode, saved by an editor
// (a new file renamed over it) it keeps its name. A known file is also
// known by who it was where the walk last saw it, and by its name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/file_identity.h"

namespace mo::sync {

// A place a walk refused by its name or depth.
struct RefusedPlace {
  std::string shown;  // as the walk's skipped list names it
  std::string raw;    // its path below the walk's root, in the bytes on disk
  bool operator==(const RefusedPlace&) const = default;
};

// One file inside a refused place, as a look found it.
struct FoundFile {
  std::string raw;  // its path below the walk's root, in the bytes on disk
  uint64_t dev = 0;
  uint64_t ino = 0;
  // When the file was made, in nanoseconds (0 where the file system does not
  // keep it): an inode number freed and given to a new file is not the same
  // file.
  int64_t born = 0;
  bool operator==(const FoundFile&) const = default;
  FileIdentity identity() const { return {dev, ino, born}; }
};

// A known file looked for: the bytes it had (empty when never known: any
// file of its size may then be it), with their size and time; who it was
// where the walk last saw it, if known; its name (empty: none); and where a
// look found it last, if one did. The file found there now, a file with
// either identity anywhere in a refused place, or one of its name, is it,
// whatever its bytes: moved and edited, or saved anew by an editor and
// moved, a file keeps one of them. Renamed there and then saved anew by an
// editor, it keeps none: any file made in a refused place after it was last
// seen at its path (`seen_at`, 0: not known) may be it.
struct SoughtFile {
  std::string_view sha256;
  uint64_t size = 0;
  int64_t mtime = 0;
  const FoundFile* last_found = nullptr;
  const FileIdentity* known = nullptr;
  std::string_view name = {};
  int64_t seen_at = 0;
};

struct RefusedPlacesLook {
  // Per sought file, in the same order: the first place found holding it,
  // and the file there that is it (none when only a place that could not
  // be looked into holds it).
  std::vector<std::optional<size_t>> found;
  std::vector<std::optional<FoundFile>> found_file;
  // A place with something inside it that could not be looked at (a folder
  // that cannot be listed, the place gone from under its name): it may hold
  // any file.
  std::optional<size_t> unreadable;
};

// The test-hook point passed before each file the look reads.
inline constexpr std::string_view kHookRefusedLookReading = "sync.refused.reading";

// Whether an entry found inside a refused place takes part in its walk's
// sync (by the lossy text of its name); one that does not holds nothing,
// as it would anywhere else in the folder.
using TakesPart = bool (*)(std::string_view name, bool folder);

// Looks into `places` (below `root`) for `sought`: at the file each was
// last found as, then by identity, name and metadata: a file with an
// identity it is known by, one of its name, one made since it was last seen,
// or one with its size and time (a move or rename keeps them), is taken as
// the file itself. Only for a sought file not
// found so does it read the files of its size, each once. Links are never
// followed and nothing opened can block (a pipe swapped in for a file is
// not read); a file that cannot be read, of a sought size, may be that
// file. Like the walks, it goes as deep as the folders go, without
// recursion. Stops as soon as every sought file is found or a place cannot
// be looked into.
RefusedPlacesLook look_into_refused_places(const std::string& root, const std::vector<RefusedPlace>& places,
                                           const std::vector<SoughtFile>& sought, TakesPart takes_part);

}  // namespace mo::sync
