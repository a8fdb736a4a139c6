// The report of one project files pass over a link: what went up, what came
// down, what was deleted or trashed, the conflicts, the files left alone and
// why. The page receives it as JSON, and the pass keeps the last one per link
// in the settings table in the same form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace mo::sync {

// Why the service refused the project's Files area.
enum class FilesUnavailableReason { NotInThisEnvironment, NotInPlan };

// "not_in_this_environment" / "not_in_plan"
std::string_view files_unavailable_reason_text(FilesUnavailableReason r);
std::optional<FilesUnavailableReason> files_unavailable_reason_from_text(std::string_view t);

// Whether the pass could use the Files area: synced, or unavailable with a reason.
struct FilesState {
  std::optional<FilesUnavailableReason> unavailable;  // none: synced

  static FilesState synced() { return {}; }
  static FilesState unavailable_because(FilesUnavailableReason r) { return {r}; }
  bool is_synced() const { return !unavailable; }
  bool operator==(const FilesState&) const = default;
};

// A file changed on both sides: `path` keeps the newer version, `kept_as`
// the other one.
struct Conflict {
  std::string path;
  std::string kept_as;
  bool operator==(const Conflict&) const = default;
};

// Why a file was left alone by a pass.
struct SkipWhy {
  enum class Kind { TooLarge, ProjectFull, Symlink, Unreadable, UnsafePath, Refused };
  Kind kind = Kind::Refused;
  uint64_t size = 0;   // TooLarge: bytes of the file
  uint64_t limit = 0;  // TooLarge: the project's per-file limit
  std::string text;    // Refused: the service's detail or the step's message

  static SkipWhy too_large(uint64_t size, uint64_t limit) { return {Kind::TooLarge, size, limit, {}}; }
  static SkipWhy project_full() { return {Kind::ProjectFull, 0, 0, {}}; }
  static SkipWhy symlink() { return {Kind::Symlink, 0, 0, {}}; }
  static SkipWhy unreadable() { return {Kind::Unreadable, 0, 0, {}}; }
  static SkipWhy unsafe_path() { return {Kind::UnsafePath, 0, 0, {}}; }
  static SkipWhy refused(std::string text) { return {Kind::Refused, 0, 0, std::move(text)}; }
  bool operator==(const SkipWhy&) const = default;
};

struct SkippedFile {
  std::string path;
  SkipWhy why;
  bool operator==(const SkippedFile&) const = default;
};

// Paths are relative to the link's Files folder, "/" between parts, in the
// order the pass appended them.
struct FilesReport {
  FilesState state;
  std::vector<std::string> uploaded;        // conflict copies included
  std::vector<std::string> downloaded;
  std::vector<std::string> deleted_remote;
  std::vector<std::string> trashed;
  std::vector<Conflict> conflicts;
  std::vector<SkippedFile> skipped;
  uint64_t unchanged = 0;                   // files that needed no transfer
  bool operator==(const FilesReport&) const = default;

  // The report of a pass that found the Files area unavailable: all empty.
  static FilesReport unavailable(FilesUnavailableReason r);
};

// {"state":…,"uploaded":[…],"downloaded":[…],"deleted_remote":[…],
//  "trashed":[…],"conflicts":[…],"skipped":[…],"unchanged":N}: every key in
// this order, lists always written, no whitespace.
json::OrderedJson files_report_json(const FilesReport& report);
std::string serialize_files_report(const FilesReport& report);

// Strict readers: object form only, keys in any order, unknown keys skipped,
// a key given twice or missing is an error. Unit variants come as a string or
// {"name":null}; "too_large" and "refused" only as one-key objects; sizes,
// limits and counts are unsigned 64-bit integers.
json::JResult<FilesState> read_files_state(json::Reader& r);
json::JResult<Conflict> read_conflict(json::Reader& r);
json::JResult<SkippedFile> read_skipped_file(json::Reader& r);
json::JResult<FilesReport> read_files_report(json::Reader& r);

// Whole texts: the value, then only whitespace.
json::JResult<FilesState> deserialize_files_state(std::string_view text);
json::JResult<Conflict> deserialize_conflict(std::string_view text);
json::JResult<SkippedFile> deserialize_skipped_file(std::string_view text);
json::JResult<FilesReport> deserialize_files_report(std::string_view text);

}  // namespace mo::sync
