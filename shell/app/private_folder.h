// Folders only this user may enter (0700): the smoke run's fresh temporary
// folders, and the web view's cookie and storage folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.h"

namespace mo::shell {

// Makes `path` (its parent must exist) as a new folder with mode 0700.
// Refuses anything already there, a symbolic link included: a name in a
// shared temporary folder may have been planted.
Result<Unit, std::string> make_new_private_folder(const std::filesystem::path& path);

// Makes `path` and its parents, or takes the folder that is there, and
// leaves it with mode 0700. Refuses a symbolic link or a non-folder there.
Result<Unit, std::string> ensure_private_folder(const std::filesystem::path& path);

}  // namespace mo::shell
