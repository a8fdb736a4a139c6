/*
 * Reads an open folder to its end, after a check that its entries can be reached, and keeps the
 * type given with each name.
 */
#include "core/sync/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

namespace mo::sync {

Result<FolderListing, std::error_code> list_folder(DIR* d) {
  struct stat self {};
  if (::fstatat(::dirfd(d), ".", &self, 0) != 0) return fail(std::error_code(errno, std::generic_category()));
  FolderListing listing;
  for (;;) {
    // readdir gives null at the end and on error; only errno tells which.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      listing.whole = errno == 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    listing.names.push_back(ListedName{std::string(n), e->d_type});
  }
  return listing;
}

}  // namespace mo::sync
