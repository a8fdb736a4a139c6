// The folder operations under the mirror tree that must not race the user:
// folders made below an existing folder only, renames that never replace
// what is already at a name, and moves to the first free name in a folder.
// Errors are errno values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fd.h"
#include "core/base/result.h"

namespace mo::sync {

// Opens `base` (which must exist: it is never created) and then each of
// `parts` below it in turn, making the ones that are missing. Existing links
// on the way are followed: the caller has confined the path already.
Result<Fd, int> open_dirs_below(const std::filesystem::path& base,
                                const std::vector<std::string>& parts);

// The names of the entries of an open folder that are valid UTF-8, in the
// order the system gives them; none when it cannot be listed. The descriptor
// stays open and is not moved.
std::vector<std::string> folder_names_at(int dir);

// Renames `from` in `from_dir` to `to` in `to_dir` unless something is at
// `to` already (EEXIST then). On file systems without an atomic no-replace
// rename a hard link is made and the old name removed; where that fails
// too, the name is checked first.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Moves `from` into `to_dir` under the first name free there that
// unique_file_name (unique_folder_name for a folder) gives for `wanted`;
// when a name is taken meanwhile, the next one is tried. The name it now has, or the errno of the failed rename.
Result<std::string, int> move_to_free_name(int from_dir, const std::string& from, int to_dir,
                                           std::string_view wanted);

}  // namespace mo::sync
