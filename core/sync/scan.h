// Folder scanning: walking a linked folder under limits, hashing its PDFs and
// telling new, changed, unchanged and removed ones apart from what the caller
// knew; the records of what was found and left out, and the names a scan
// (and the folder watcher) leaves out.
#pragma once

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace mo::sync {

// What one scan may take on; the same values for the sync pass and a preview.
struct ScanLimits {
  uint64_t max_file_bytes = 67'108'864;  // a larger PDF is too_large
  uint64_t max_depth = 32;               // folders deeper below the root are too_deep
  uint64_t max_files = 50'000;           // PDFs past this many, in path order, are too_many
  bool operator==(const ScanLimits&) const = default;
};

// One PDF found by a folder scan.
struct ScannedFile {
  std::string path;    // relative to the scanned folder, "/"-separated, no leading "/"
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t size = 0;   // bytes, from the file's metadata
  int64_t mtime = 0;   // nanoseconds since 1970 (negative before)
  bool operator==(const ScannedFile&) const = default;
};

// Why a scan left something out; the JSON texts in this order are
// too_large, symlink_outside, symlink_dir, non_utf8_name, unreadable,
// too_deep, too_many.
enum class ScanSkipReason { TooLarge, SymlinkOutside, SymlinkDir, NonUtf8Name, Unreadable, TooDeep, TooMany };
std::string_view scan_skip_reason_text(ScanSkipReason r);
// The reason a text names; any other text is "unknown variant `…`, expected one of …".
Result<ScanSkipReason, std::string> deserialize_scan_skip_reason(std::string_view text);

// One thing a scan left out. Folders are "sub/" when they could not be
// listed or their name is not valid UTF-8, and "a/b" when they were too
// deep. A known PDF not found, whose record the sync keeps because a place
// it did not look at may hold it, is listed too: `held_by` names that place
// as the list does, and `reason` is the place's.
struct SkippedPdf {
  std::string path;
  ScanSkipReason reason = ScanSkipReason::Unreadable;
  std::optional<uint64_t> size;  // too_large, too_many, and unreadable after a failed hash
  std::optional<std::string> held_by = std::nullopt;
  bool operator==(const SkippedPdf&) const = default;
};

// A known file not found as it was that a place the scan did not look at
// may hold.
struct HeldFile {
  std::string path;   // the known file's
  std::string place;  // as the skipped list names it
  ScanSkipReason reason = ScanSkipReason::Unreadable;  // the place's
  // The known file is that place (a PDF it could not read): the skipped
  // list names it already.
  bool itself = false;
  bool operator==(const HeldFile&) const = default;
};

// What a scan found. Every list is in path order (the paths' bytes); each
// PDF of `files` is in exactly one of new, changed and unchanged.
struct FolderScan {
  std::vector<ScannedFile> files;
  std::vector<SkippedPdf> skipped;
  std::vector<ScannedFile> new_files;        // no known file at this path
  std::vector<ScannedFile> changed_files;    // known path, another hash
  std::vector<ScannedFile> removed_files;    // known files no longer there, as given
  std::vector<ScannedFile> unchanged_files;  // known path, same hash
  // Known files this scan could not look at (in a folder it could not
  // list, unreadable, or past max_files), as given: not found, and not
  // gone either.
  std::vector<ScannedFile> unread_files;
  // The places this scan could not look at, in path order: a PDF it could
  // not read or that fell past max_files, and a folder (its path and "/")
  // it could not list or enter, or left alone past max_depth; a PDF or a
  // folder whose name is not valid UTF-8 is named by its lossy text.
  std::vector<std::string> unread_places;
  // Known files whose bytes, as known, are not in sight where they were,
  // and that one of those places may hold, in path order: those of
  // unread_files inside one; and of removed_files and changed_files (their
  // old bytes), as long as there is a folder the scan could not look into
  // at all, a PDF it could not read of their size (or of a size it could
  // not learn), or the bytes are in a place it refused by its name or depth
  // (which it looks into by their bytes for them, never to sync what is
  // there). Places are told apart by their bytes, never by their text.
  std::vector<HeldFile> held;
  uint64_t hashed_count = 0;                 // PDFs whose content was read this time
};

// Walks `root` (resolved to its canonical path first) depth-first and hashes
// every PDF found, except those whose known record has the same size and
// modification time: their known hash is taken without reading them. Links
// to files are followed only when they lead to a file inside the canonical
// root; links to folders never. Hidden and partial files (is_ignored_name),
// and "Morsella" and "Files" (any ASCII case) at the top, are left out
// silently. Fails only when the root cannot be resolved, listed or entered;
// anything below it that cannot be looked at, whatever its name, is
// reported in `skipped` and `unread_places`, a known file it could not
// read is in `unread_files` rather than `removed_files`, and a known file
// such a place may hold is in `held`. Writes and logs nothing.
Result<FolderScan, std::error_code> scan_folder(const std::filesystem::path& root,
                                                const ScanLimits& limits,
                                                const std::vector<ScannedFile>& known);

// Hidden names (leading "."), Office lock files (leading "~$") and partial
// downloads (".crdownload", ".part", ".partial", ".tmp", ".download" in any
// letter case): files that are half-written or not the user's own.
bool is_ignored_name(std::string_view name);

// At least 5 bytes, ending in ".pdf" with ASCII letters in any case.
bool is_pdf_name(std::string_view name);

// A file time as signed nanoseconds since 1970: no time, or a nanosecond part
// outside 0..999,999,999, gives 0; the magnitude saturates at 2^63-1, so the
// result is never the most negative 64-bit value.
int64_t file_time_nanos(std::optional<timespec> time);

// [{"path":…,"reason":…,"size":…|null},…], compact, with "held_by":… after
// "size" in a record that has one: how skipped lists are stored and put
// into link summaries.
std::string serialize_skipped_pdfs(const std::vector<SkippedPdf>& skipped);
json::OrderedJson skipped_pdfs_json(const std::vector<SkippedPdf>& skipped);
// "path" and "reason" required, "size" a number and "held_by" a text, null
// or missing, unknown keys skipped, a repeated key or an unknown reason an
// error.
json::JResult<std::vector<SkippedPdf>> deserialize_skipped_pdfs(std::string_view text);

}  // namespace mo::sync
