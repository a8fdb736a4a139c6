// Folder scanning: the record of one PDF a scan found, and the names a scan
// (and the folder watcher) leaves out.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mo::sync {

// One PDF found by a folder scan.
struct ScannedFile {
  std::string path;    // relative to the scanned folder, "/"-separated, no leading "/"
  std::string sha256;  // 64 lowercase hexadecimal digits
  uint64_t size = 0;   // bytes, from the file's metadata
  int64_t mtime = 0;   // nanoseconds since 1970 (negative before)
  bool operator==(const ScannedFile&) const = default;
};

// Hidden names (leading "."), Office lock files (leading "~$") and partial
// downloads (".crdownload", ".part", ".partial", ".tmp", ".download" in any
// letter case): files that are half-written or not the user's own.
bool is_ignored_name(std::string_view name);

// A file time as signed nanoseconds since 1970: no time, or a nanosecond part
// outside 0..999,999,999, gives 0; the magnitude saturates at 2^63-1, so the
// result is never the most negative 64-bit value.
int64_t file_time_nanos(std::optional<timespec> time);

}  // namespace mo::sync
