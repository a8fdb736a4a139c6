// Bringing one file of the mirror tree up to date: written when missing,
// left alone when right, replaced when it is still what the mirror wrote
// last, and kept under an edited-copy name first when the user changed it.
// Every file reaches its name by a rename from a temporary file beside it,
// and each one written is remembered in a "managed" entry of the link.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/store/store.h"
#include "core/store/sync_links.h"
#include "core/sync/mirror_report.h"

namespace mo::sync {

// What a mirrored file is made from.
struct MirrorSource {
  enum class Kind { BundleFile, Text };
  Kind kind = Kind::Text;
  std::filesystem::path path;  // BundleFile: the file in a saved paper's bundle
  bool hard_link = false;      // BundleFile: the mirrored file may share its inode
  std::string text;            // Text: the whole content

  static MirrorSource bundle_file(std::filesystem::path path, bool hard_link) {
    return {Kind::BundleFile, std::move(path), hard_link, {}};
  }
  static MirrorSource text_of(std::string text) { return {Kind::Text, {}, false, std::move(text)}; }
};

inline constexpr std::string_view kManagedEntryPrefix = "m:";
inline constexpr std::string_view kManagedState = "managed";
inline constexpr std::string_view kMirrorTempPrefix = ".mo-tmp-";
// Test-hook point: a file is filled under its temporary name, not renamed yet.
inline constexpr std::string_view kHookMirrorTempWritten = "mirror.file.temp_written";
// Test-hook point: a file has its name, its managed entry is not written yet.
inline constexpr std::string_view kHookMirrorFilePlaced = "mirror.file.placed";

// Brings "Morsella/{relative}" of the link's folder to the content whose
// SHA-256 is `wanted` (lowercase hex), counting the outcome in `report`. A
// path that may not be written and a target that cannot be read are skipped
// with a warning; any other failure (and a linked folder that is gone) is
// returned as its text and ends the mirror.
Result<Unit, std::string> mirror_file(store::LibraryStore& store, Clock& clock,
                                      const store::SyncLink& link, std::string_view relative,
                                      const MirrorSource& source, std::string_view wanted,
                                      MirrorReport& report);

// A file of the mirror tree, confined below its linked folder.
struct MirrorTarget {
  std::filesystem::path root;        // the linked folder, canonical
  std::vector<std::string> folders;  // from the root down to the file's folder
  std::string name;                  // the file's own name
  std::filesystem::path path() const;
};

// How the written file takes its name.
enum class Placement {
  Replace,     // over whatever is there
  IfAbsent,    // only while nothing is there
};

// Why a write did not happen: the system's text, or, for IfAbsent, that a
// file appeared at the name meanwhile (the temporary file is gone either way).
struct WriteFailure {
  std::string text;
  bool target_appeared = false;
};

// Fills a fresh temporary file beside the target (a hard link to the bundle
// file when allowed and possible, else a copy or the text) and renames it
// onto the target. Folders missing on the way are made below the linked
// folder, never the linked folder itself. Gives the SHA-256 of the bytes
// copied when the source was copied; nothing for a link or a text, whose
// content the caller knows.
Result<std::optional<std::string>, WriteFailure> write_mirrored_file(const MirrorTarget& target,
                                                                     const MirrorSource& source,
                                                                     Placement placement);

// The managed entry of a file just written or found right: its size and time
// as the file has them now (0 when they cannot be read) and `sha256`.
Result<Unit, std::string> record_managed_file(store::LibraryStore& store, Clock& clock,
                                              const std::filesystem::path& target,
                                              int64_t link_id, std::string_view key,
                                              std::string_view sha256);

// Removes what a mirror stopped between filling a temporary file and its
// rename left behind: regular files named exactly as the mirror names its
// temporary files, in the folder `mirror_root` and the folders below it.
// Links are never followed, `mirror_root` itself included: a link put in
// its place leads to the user's own files. Nothing else is touched.
void remove_mirror_leftovers(const std::filesystem::path& mirror_root);

// Stand-ins for the system calls the mirror's writes make, so tests can
// fail them at will. An unset member does the real call.
struct MirrorIoHooks {
  std::function<uint32_t()> random32 = {};  // the temporary names' random part
  // Hard link `from` as `to` in `to_dir`: 0 or an errno.
  std::function<int(const std::filesystem::path& from, int to_dir, const std::string& to)> link = {};
  // Write all of `bytes` to `fd`: 0 or an errno.
  std::function<int(int fd, std::string_view bytes)> write = {};
};
// Installs hooks for the calls that follow; nullptr removes them. Tests only.
void set_mirror_io_hooks(const MirrorIoHooks* hooks);

}  // namespace mo::sync
