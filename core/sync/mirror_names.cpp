/*
 * Builds file names for papers and moves items out of the mirror tree into its removed folder.
 * paper_file_name joins the raw results of three helpers and sanitizes the whole once at the end.
 * A move first confines and checks the source path, then opens or makes the destination folders,
 * and only then renames between two open folder descriptors. A failure at any step gives an empty
 * result, but folders made before it stay.
 */
#include "core/sync/mirror_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/fd.h"
#include "core/base/text.h"
#include "core/sync/mirror_fs.h"
#include "core/sync/names.h"

namespace mo::sync {

namespace {

constexpr size_t kTitleChars = 60;

// Cuts at the first comma or semicolon, then at " and ", so "Ann Lee and Bo Kim" gives "Lee". A
// name written family first, "Lee, Ann", gives "Lee" too, because the comma ends it.
std::string author_word(std::string_view authors) {
  std::string_view first = authors.substr(0, authors.find_first_of(",;"));
  first = first.substr(0, first.find(" and "));
  auto words = text::split_unicode_words(first);
  return words.empty() ? std::string("Unknown") : std::string(words.back());
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only the leading bytes count: "2021-05-03" gives "2021", while "May 2021" gives "n.d.".
std::string year_of(const std::optional<std::string>& date) {
  if (!date || date->size() < 4) return "n.d.";
  std::string_view d = *date;
  for (size_t i = 0; i < 4; ++i)
    if (!is_ascii_digit(d[i])) return "n.d.";
  // The fifth byte must start a character: a continuation byte there would
  // mean the four digits are not a whole prefix of the text.
  if (d.size() > 4 && (static_cast<unsigned char>(d[4]) & 0xC0) == 0x80) return "n.d.";
  return std::string(d.substr(0, 4));
}

std::string short_title(const store::PaperRow& paper) {
  std::string joined;
  for (std::string_view w : text::split_unicode_words(paper.title)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(w);
  }
  // Cutting by characters keeps a multi-byte one whole. The trim has to follow the cut, which can
  // itself leave a joining space at the end.
  std::string title = text::utf8_take_chars(joined, kTitleChars);
  while (!title.empty() && std::string_view(".,:; ").find(title.back()) != std::string_view::npos)
    title.pop_back();
  if (title.empty()) title = "paper " + std::to_string(paper.id);
  return title;
}

// The Removed folder of the linked folder, confined: the join, and when it is
// refused, "Removed" made inside "Morsella" and the join once more.
std::optional<std::filesystem::path> removed_folder(const std::filesystem::path& linked_folder) {
  std::string rel = std::string(kMirrorRootName) + "/" + std::string(kRemovedFolderName);
  if (auto joined = join_under_root(linked_folder, rel)) return *joined;
  if (!open_dirs_below(linked_folder / std::string(kMirrorRootName),
                       {std::string(kRemovedFolderName)}))
    return std::nullopt;
  // open_dirs_below follows links, so its success does not show that the folder lies under the
  // root; joining again does.
  auto again = join_under_root(linked_folder, rel);
  if (!again) return std::nullopt;
  return *again;
}

}  // namespace

// Any lstat failure reads as absent, a folder that may not be searched included.
bool exists_nofollow(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string paper_file_name(const store::PaperRow& paper) {
  return sanitize_file_name(author_word(paper.authors) + " " + year_of(paper.published_date) +
                            " - " + short_title(paper));
}

FileNameParts split_file_name(std::string_view name) {
  auto [stem, ext] = text::split_extension(name, kMaxExtBytes);
  return {std::string(stem), std::string(ext)};
}

std::vector<std::string> list_folder_names(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  return folder_names_at(dir.get());
}

std::optional<std::string> move_to_removed(const std::filesystem::path& linked_folder,
                                           std::string_view relative, std::string_view kind) {
  auto source = join_under_root(linked_folder, std::string(kMirrorRootName) + "/" +
                                                   std::string(relative));
  if (!source || !exists_nofollow(*source)) return std::nullopt;
  std::string name = source->filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;

  auto removed = removed_folder(linked_folder);
  if (!removed) return std::nullopt;
  // "Removed" and its kind folder are made below "Morsella", which must
  // already be there: a vanished linked folder is never brought back.
  auto kind_dir = open_dirs_below(removed->parent_path(),
                                  {removed->filename().string(), std::string(kind)});
  if (!kind_dir) return std::nullopt;
  // The rename names its source relative to this descriptor, so it still acts in the same folder
  // if the path to it changes meanwhile.
  Fd from_dir(::open(source->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from_dir) return std::nullopt;
  auto moved = move_to_free_name(from_dir.get(), name, kind_dir->get(), name);
  if (!moved) return std::nullopt;
  return *moved;
}

}  // namespace mo::sync
