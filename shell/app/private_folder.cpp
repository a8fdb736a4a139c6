/*
 * Makes folders with mode 0700 and reports failures as text that names the path.
 */
#include "shell/app/private_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/base/fd.h"

namespace mo::shell {

Result<Unit, std::string> make_new_private_folder(const std::filesystem::path& path) {
  // mkdir checks and creates in one step and follows no link at the name, so anything there gives
  // EEXIST.
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST)
      return fail(fmt::format("{} already exists; a fresh folder is needed there", path.string()));
    return fail(fmt::format("{} could not be made: {}", path.string(), errno_text(errno)));
  }
  // The mode asked for is narrowed by the umask only; make it exact.
  if (::chmod(path.c_str(), 0700) != 0)
    return fail(fmt::format("{} could not be made private: {}", path.string(), errno_text(errno)));
  return Unit{};
}

Result<Unit, std::string> ensure_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // The error is dropped here: without the parent, the mkdir below fails and reports it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("{} could not be made: {}", path.string(), errno_text(errno)));
  struct stat st{};
  // lstat examines the name itself, so a link to a folder fails S_ISDIR.
  if (::lstat(path.c_str(), &st) != 0)
    return fail(fmt::format("{} could not be read: {}", path.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode))
    return fail(fmt::format("{} is not a folder", path.string()));
  // The mask includes the setgid and sticky bits: 02700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return fail(fmt::format("{} could not be made private: {}", path.string(), errno_text(errno)));
  return Unit{};
}

}  // namespace mo::shell
