// Every file of a folder tree with its whole contents, taken before and after
// the smoke run syncs its test folder, to prove the sync left the member's
// own files alone. Only the folder's top-level "Morsella" entry (the mirror
// the sync itself writes) is left out.
//
// The walk has no bound on depth, file count or file size, and follows
// symbolic links (a cycle ends only when the system refuses the long path):
// it is meant for the smoke run's own small test folder and nothing else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace mo::mock {

struct SnapshotFile {
  std::string path;      // relative to the root, "/" between components, invalid UTF-8 as U+FFFD
  std::string contents;  // the whole file
  bool operator==(const SnapshotFile&) const = default;
};

// Sorted by path (bytes), then contents; every path once.
using FolderSnapshot = std::vector<SnapshotFile>;

// The folder's files; the first error (the system's text) ends the walk and
// nothing partial is given.
Result<FolderSnapshot, std::string> snapshot_folder_files(const std::filesystem::path& folder);

// The walk behind snapshot_folder_files: appends the files under `directory`
// (paths taken relative to `root`) to `list`, then sorts the whole list.
Result<Unit, std::string> collect_folder_files(const std::filesystem::path& root,
                                               const std::filesystem::path& directory,
                                               FolderSnapshot& list);

// The first file of `before` that `after` lacks or holds with other
// contents; files only in `after` never count.
std::optional<std::string> first_changed_file(const FolderSnapshot& before,
                                              const FolderSnapshot& after);

}  // namespace mo::mock
