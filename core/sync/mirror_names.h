// Names in the mirror tree ("Morsella" inside a linked folder): a paper's
// folder name, the stem and extension of a file name, the names already in
// a folder, and the move of an item that left the project into "Removed".
// Nothing here deletes anything; none of it reports an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/papers.h"

namespace mo::sync {

inline constexpr std::string_view kMirrorRootName = "Morsella";
inline constexpr std::string_view kRemovedFolderName = "Removed";

// "{author} {year} - {title}" made safe as one file name: the last word of
// the first author ("Unknown" when there is none), the first four digits of
// the date ("n.d." otherwise) and the title's first 60 characters with its
// words single-spaced and trailing ".,:; " dropped ("paper {id}" when that
// leaves nothing). Not yet unique: the caller numbers clashes.
std::string paper_file_name(const store::PaperRow& paper);

// The name split before its last dot, when that dot is not the first
// character and the extension (dot included) is at most 16 bytes; otherwise
// all stem. stem + extension is the name.
struct FileNameParts {
  std::string stem;
  std::string extension;
  bool operator==(const FileNameParts&) const = default;
};
FileNameParts split_file_name(std::string_view name);

// The names of the folder's entries that are valid UTF-8, dot names, links
// and folders included, in the system's order; empty when the folder cannot
// be read.
std::vector<std::string> list_folder_names(const std::filesystem::path& folder);

// Whether anything is at `p`, a dangling link included (lstat).
bool exists_nofollow(const std::filesystem::path& p);

// Moves "Morsella/{relative}" of the linked folder into "Morsella/Removed/
// {kind}", under its own name or the first free numbered one, and gives the
// name it got there; nothing when it was not moved (a refused path, a missing
// item, a name that is not UTF-8, a folder that could not be made, a failed
// rename). Folders are only made inside an existing "Morsella".
std::optional<std::string> move_to_removed(const std::filesystem::path& linked_folder,
                                           std::string_view relative, std::string_view kind);

}  // namespace mo::sync
