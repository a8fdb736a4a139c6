// Where a saved paper's files live and which names may reach the disk: the
// bundle folder of a paper, a confined join of bundle-relative paths, figure
// file names and percent-decoding of URL path segments. Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/offline/errors.h"

namespace mo::offline {

// {offline root}/papers/{paper id}. Callers check that the id is positive.
std::filesystem::path bundle_dir(const std::filesystem::path& offline_root, int64_t paper_id);

// `rel` joined under `root`, component by component, so that the result
// always names something strictly inside `root`. Empty pieces ("a//b", a
// trailing slash) and "." after the first component are skipped; an empty
// text, a NUL, a backslash, an absolute path, ".." anywhere, a leading "." or
// a path that comes back to `root` itself is refused with UnsafePath carrying
// `rel` as given.
OfflineResult<std::filesystem::path> offline_safe_join(const std::filesystem::path& root,
                                                       std::string_view rel);

// Whether `name` can stand as one file or folder name: not empty, not "." or
// "..", and no slash, backslash or NUL. Anything else (spaces, control
// characters, non-ASCII) is allowed.
bool is_plain_path_component(std::string_view name);

// A safe, non-empty file name for a figure, made from what the link named
// (already percent-decoded once by the caller; decoded once more here). Never
// holds a separator, never starts with ".", at most 101 characters and at
// most 200 bytes, so that a "-N" suffix and ".tmp" still fit the file
// system's 255-byte name limit.
std::string figure_file_name(std::string_view raw);

// Every "%XY" escape with two hexadecimal digits turned into its byte; other
// percent signs stay literal and "+" stays "+". The bytes are read back as
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode(std::string_view segment);

// Longest a figure file name may be in bytes.
inline constexpr size_t kFigureNameMaxBytes = 200;

}  // namespace mo::offline
