// Listing one open folder for the walks over a user's folders: every name it
// gives with the type the listing gave, and whether the listing came whole.
#pragma once

#include <dirent.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/base/result.h"

namespace mo::sync {

struct ListedName {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as the listing gave it
  bool operator<(const ListedName& o) const { return name < o.name; }  // unsigned bytes
};

struct FolderListing {
  std::vector<ListedName> names;  // "." and ".." left out, in the order the system gives them
  // False when a read error ended the listing early: names it never gave
  // may be there.
  bool whole = true;
};

// The names of the open folder `d`. A folder that can be listed but not
// entered (read without execute permission) gives names and nothing about
// them, so it fails as one that cannot be listed, with the check's errno.
// `d` stays open.
Result<FolderListing, std::error_code> list_folder(DIR* d);

}  // namespace mo::sync
