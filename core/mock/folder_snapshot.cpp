/*
 * Walks a folder tree recursively into a flat list of paths and whole contents, and compares two
 * such lists by path. The entry point passes the folder as both root and starting directory;
 * recursion changes only the directory, so paths stay relative to the root. An error at any depth
 * travels up through the macros and ends the walk.
 */
#include "core/mock/folder_snapshot.h"

#include <algorithm>
#include <system_error>

#include "core/base/fd.h"
#include "core/base/text.h"

namespace mo::mock {

namespace {

namespace fs = std::filesystem;

// The mirror's folder at the top of a linked folder.
constexpr std::string_view kMirrorRoot = "Morsella";

// `path` with `root` taken off its front, as "/"-separated components.
Result<fs::path, std::string> relative_to(const fs::path& root, const fs::path& path) {
  // Whole components are compared, not characters, so root "/a/b" doesn't match "/a/bc". For root
  // "/a/b/" and path "/a/b/c/d" the loop stops at the root's empty last component and the rest
  // gives "c/d".
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root reads as one empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return fail(std::string("prefix not found"));
  }
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return rel;
}

}  // namespace

Result<Unit, std::string> collect_folder_files(const fs::path& root, const fs::path& directory,
                                               FolderSnapshot& list) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    fs::path path = directory / it->path().filename();
    MO_TRY_ASSIGN(fs::path rel, relative_to(root, path));
    // Tested on the first component only, so "Morsella/x" is skipped while "notes/Morsella" is
    // kept.
    if (!rel.empty() && *rel.begin() == kMirrorRoot) continue;
    std::error_code status_ec;
    // A failed status check also reads as "not a directory"; the entry then goes to the file read,
    // which reports the error.
    if (fs::is_directory(path, status_ec)) {
      MO_TRY(collect_folder_files(root, path, list));
      continue;
    }
    std::string contents;
    int err = 0;
    if (!read_whole_file(path.c_str(), contents, err)) return fail(errno_text(err));
    list.push_back(SnapshotFile{text::to_valid_utf8(rel.generic_string()), std::move(contents)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop exits before its own
  // check can see the error.
  if (ec) return fail(ec.message());
  std::stable_sort(list.begin(), list.end(), [](const SnapshotFile& a, const SnapshotFile& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.contents < b.contents;
  });
  return Unit{};
}

Result<FolderSnapshot, std::string> snapshot_folder_files(const fs::path& folder) {
  FolderSnapshot list;
  MO_TRY(collect_folder_files(folder, folder, list));
  return list;
}

std::optional<std::string> first_changed_file(const FolderSnapshot& before,
                                              const FolderSnapshot& after) {
  for (const auto& b : before) {
    auto found = std::find_if(after.begin(), after.end(),
                              [&](const SnapshotFile& a) { return a.path == b.path; });
    if (found == after.end() || found->contents != b.contents) return b.path;
  }
  return std::nullopt;
}

}  // namespace mo::mock
