// Paths on disk: their canonical form, and whether one lies inside another.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/base/result.h"

namespace mo {

// The absolute path with every link, "." and ".." resolved (realpath); the
// system's error when a part is missing, a link dangles or loops, or a
// folder on the way cannot be searched.
Result<std::string, std::error_code> canonical_path(const std::string& path);

// Whether canonical `path` is `root` or inside it, judged part by part:
// "/data" holds "/data" and "/data/x", never "/data-x". Every path lies under "/".
bool path_lies_under(std::string_view path, std::string_view root);

}  // namespace mo
