// Places a walk over a linked folder leaves out by their name or depth (a
// name that is not text, a name the Files sync refuses, a folder past the
// depth limit) are never synced, yet they can still be looked into by their
// bytes. A known file the user moved or renamed in there still has its
// bytes there; one the user deleted has not. Both walks (the PDF scan and
// the Files walk) ask here before they let a missing known file count as
// deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mo::sync {

// A place a walk refused by its name or depth.
struct RefusedPlace {
  std::string shown;  // as the walk's skipped list names it
  std::string raw;    // its path below the walk's root, in the bytes on disk
  bool operator==(const RefusedPlace&) const = default;
};

// A known file looked for: the bytes it had (empty when never known: any
// file of its size may then be it), with their size and time.
struct SoughtFile {
  std::string_view sha256;
  uint64_t size = 0;
  int64_t mtime = 0;
};

struct RefusedPlacesLook {
  // Per sought file, in the same order: the first place found holding it.
  std::vector<std::optional<size_t>> found;
  // A place with something inside it that could not be looked at (a folder
  // that cannot be listed, the place gone from under its name): it may hold
  // any file.
  std::optional<size_t> unreadable;
};

// Whether an entry found inside a refused place takes part in its walk's
// sync (by the lossy text of its name); one that does not holds nothing,
// as it would anywhere else in the folder.
using TakesPart = bool (*)(std::string_view name, bool folder);

// Looks into `places` (below `root`) for the bytes of `sought`, by their
// metadata first: a file moved or renamed keeps its size and time, which
// is taken as the file itself. Only for a sought file not found so does it
// read the files of its size, each once. Links are never followed; a file
// that cannot be read, of a sought size, may be that file. Like the walks,
// it goes as deep as the folders go. Stops as soon as every sought file is
// found or a place cannot be looked into.
RefusedPlacesLook look_into_refused_places(const std::string& root, const std::vector<RefusedPlace>& places,
                                           const std::vector<SoughtFile>& sought, TakesPart takes_part);

}  // namespace mo::sync
