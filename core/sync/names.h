// The guards between names that come from elsewhere (paper titles, note
// titles, the service's file paths) and the user's folders: confined joins,
// safe file-name components and free names in a folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/result.h"

namespace mo::sync {

inline constexpr size_t kMaxNameBytes = 200;  // a sanitised name, and a numbered one
inline constexpr size_t kMaxExtBytes = 16;    // longest extension (dot included) kept apart

// Names Windows file systems reserve for devices; a sanitised name never has
// one of them (in any letter case) as the part before its first '.'.
inline constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",   "com5",
    "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4",   "lpt5",
    "lpt6", "lpt7", "lpt8", "lpt9", "conin$", "conout$"};

// Why join_under_root refused a path. display() gives the text the sync's
// reports quote.
struct SafePathError {
  enum class Kind { Empty, Absolute, ClimbsOut, ControlChar, SymlinkOutside, RootUnreadable };
  Kind kind = Kind::Empty;
  std::string reason;  // RootUnreadable: the system's text for the error

  static SafePathError root_unreadable(std::string reason);
  std::string display() const;
  bool operator==(const SafePathError&) const = default;
};

// U+0000-U+001F, U+007F and U+0080-U+009F, tested on the bytes (so it needs
// no decoding and stands for invalid text too): no path of ours holds one.
bool has_control_char(std::string_view s);

// A relative path received from the service ('/' or '\' between parts),
// joined under `root`: "." and empty parts dropped, ".." resolved on the text
// (never above the root), then every existing part inspected without
// following it. A symbolic link on the way must resolve inside the root (the
// root itself counts as inside); the walk stops checking at the first part
// that does not exist. The result starts with the root's canonical form.
//
// It looks once: a link swapped in after it returned is not seen. Whoever
// writes through the result must open its last part with O_NOFOLLOW (and
// create files with O_EXCL), so that a link planted there in the meantime
// fails the open instead of being followed. Nothing is created or changed on
// disk here.
Result<std::filesystem::path, SafePathError> join_under_root(const std::filesystem::path& root,
                                                             std::string_view relative);

// NFC; zero-width and direction-control characters dropped; " * / : < > ? \ |
// made '_'; controls and white space made single inner spaces; dots and
// spaces trimmed at both ends; device names ("con", "lpt1"…) prefixed with
// '_'; at most 200 bytes, keeping a short extension; never empty ("untitled").
std::string sanitize_file_name(std::string_view text);

// Names as unique_file_name compares them: the NFC form, case kept, so a
// decomposed "é" and the precomposed one are the same name, while "Report"
// and "report" are not.
using NameKeySet = std::unordered_set<std::string>;
std::string name_key(std::string_view name);

NameKeySet name_key_set(std::vector<std::string> names);
// The keys of the listed names and of the map's values (names the caller
// already keeps, by id); either may be absent. The map is only read.
NameKeySet name_key_set_with(std::optional<std::vector<std::string>> names,
                             const std::unordered_map<int64_t, std::string>* kept);

// `name` itself when its key is free, else "stem (2).ext", "stem (3).ext"…
// with the stem shortened (never inside a character) so that a numbered name
// stays within 200 bytes; each number is cut afresh from the full stem. The
// chosen name's key is added to `taken`.
std::string unique_file_name(NameKeySet& taken, std::string_view name);
// The same for a folder, whose name has no extension: "name (2)", even for
// "physrevlett.116.061102".
std::string unique_folder_name(NameKeySet& taken, std::string_view name);

// "{stem}{tag}{ext}" when its key is free, else "{stem}{tag} (2){ext}",
// "{stem}{tag} (3){ext}"…: a name the sync gives a second version of a file
// ("report (conflict office 2026-01-05).pdf", "report (deleted
// 2026-01-05).pdf"). Only the stem is shortened (never inside a character)
// so that the name stays within 200 bytes, so a long name still gets a copy
// the file system takes, with its tag and number whole. The chosen name's
// key is added to `taken`.
std::string unique_tagged_name(NameKeySet& taken, std::string_view stem, std::string_view tag,
                               std::string_view ext);
// Whether `name` is one unique_tagged_name gives for `stem` and `ext` with a
// tag starting `tag_start` (" (conflict "): the stem whole, or cut as it
// cuts it.
bool is_tagged_name_of(std::string_view name, std::string_view stem, std::string_view tag_start,
                       std::string_view ext);

// True for `prefix` followed by exactly 8 lower-case hex digits: the form
// of the temporary files the sync makes in users' folders (".mo-tmp-…",
// ".mo-download-…"), so that its own leftovers are told from users' files.
bool is_sync_temp_name(std::string_view name, std::string_view prefix);

}  // namespace mo::sync
