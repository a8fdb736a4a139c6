// The local side of the project files sync: the walk of a link's "Files"
// folder (metadata only, never a hash), the paths that take no part in the
// sync on either side, and the local trash that files deleted on the
// service are moved into.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/text.h"
#include "core/sync/files_report.h"
#include "core/sync/held_files.h"

namespace mo::sync {

inline constexpr std::string_view kFilesFolderName = "Files";
inline constexpr std::string_view kFilesTrashName = ".trash";
inline constexpr uint64_t kFilesMaxDepth = 32;  // folders below the Files folder that are read
// Why a folder past that depth is in the skipped list.
inline constexpr std::string_view kFilesTooDeep = "more than 32 folders deep";
// The longest path the system takes (PATH_MAX less its closing NUL): a file
// or folder whose path under the Files folder comes out longer cannot be
// opened by it, so it is left out.
inline constexpr uint64_t kFilesMaxPathBytes = 4'095;
// Why such an entry is in the skipped list.
inline constexpr std::string_view kFilesPathTooLong = "the path is too long to sync";

// One regular file of the Files folder as the walk saw it.
struct LocalFile {
  uint64_t size = 0;  // bytes, from the entry's own metadata (links not followed)
  int64_t mtime = 0;  // file_time_nanos of its modification time
  // Who the file is (none when not read with it): kept for the day it goes
  // missing from its path, not part of what it holds.
  FileIdentity who = {};
  // The same as far as its bytes go: the same size and time.
  bool operator==(const LocalFile& o) const { return size == o.size && mtime == o.mtime; }
};

struct FilesScan {
  // Relative path ("/" between names, as on disk) to the file.
  std::map<std::string, LocalFile> files;
  // What was left out, sorted by path: unsafe_path (a name that is not
  // text, or holds "\" or a control character), unreadable or symlink, and
  // a folder too deep to read or a path too long (refused).
  std::vector<SkippedFile> skipped;
  // Prefixes under which files may exist that the walk did not list: a
  // folder's relative path and "/", or "" for the whole Files folder.
  std::vector<std::string> unseen_prefixes;
  // Every place the walk did not see into, in the order met: a folder it
  // could not list or enter and an entry it could not inspect (they may
  // hold any file), "" past max_files or when the Files folder itself
  // cannot be read, a link (the known files below it), and every name it
  // refuses and folder past the depth limit, looked into by its bytes for a
  // known file missing elsewhere (what_holds).
  std::vector<HiddenPlace> places;
  // Regular files a killed run left (".mo-download-XXXXXXXX" and its
  // ".part", ".mo-probe-XXXXXXXX"): the pass removes them.
  std::vector<std::string> leftovers;
  // How many skipped items a path of `skipped` names by a name's lossy
  // text: "caf\ufffd" stands for "caf\xe9", not for a file of that text.
  std::map<std::string, size_t> lossy_named;
};

// Walks `root` depth-first without following links and without opening a
// single file. Never fails: a folder it cannot read becomes an unseen
// prefix and a skipped item, an entry it cannot inspect a skipped item. At
// most `max_files` files are listed; past that, "" is added to
// unseen_prefixes once. An entry whose path under `root` would be longer
// than `max_path_bytes` is refused.
FilesScan scan_files_folder_blocking(const std::filesystem::path& root, uint64_t max_files,
                                     uint64_t max_path_bytes = kFilesMaxPathBytes);

// Whether an entry takes part in the files sync, by its name: folders whose
// name scans leave out are never read, and files neither; nor are ".proposed"
// files.
bool files_entry_takes_part(std::string_view name, bool folder);

// True for paths the files sync leaves alone on both sides: a component
// starting with "." (".trash", ".git", dot files) or a name ending in
// ".proposed".
bool is_ignored_project_path(std::string_view path);

// True when every "/"-separated part is a plain name: non-empty, not "." or
// "..", without "\". Other paths would land on another path's file once
// joined under the folder ("a//b" and "./b" are both "a/b" or "b").
bool is_plain_project_path(std::string_view path);

// True for ".mo-download-" and 8 lower-case hex digits, with or without
// ".part", and ".mo-probe-" and 8 of them: the temporary names of the files
// sync's downloads and clock readings, nothing else.
bool is_files_sync_leftover(std::string_view name);

// "2026-01-05" (UTC) for a Unix time in seconds; "unknown-date" outside the
// years -9999 to 9999.
std::string date_text(int64_t unix_secs);

// "archive.tar" + ".gz"; ".bashrc" and "Makefile" have no extension, nor
// has a name whose last "." starts more than 16 bytes from its end.
text::NameParts split_name_extension(std::string_view name);

// Moves the file at `rel` (a path inside `root`) into root/.trash/, in the
// same folders it had: under its own name when that is free there, else as
// "name (deleted {date_text(now)}).ext", numbered " (2)"… when taken too.
// Never replaces a file in the trash. The error is the text the pass
// reports ("unsafe path", or the system's).
Result<Unit, std::string> move_to_trash(const std::filesystem::path& root, std::string_view rel,
                                        int64_t now);

}  // namespace mo::sync
