// Small file reads the save steps share: a whole bundle file, a file's size,
// and appending to the transcript's working file. None follows a symbolic
// link at the last component: a bundle holds plain files only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/offline/errors.h"

namespace mo::offline {

// The whole file, or nothing when it cannot be read, is a link, or is not a
// regular file (a folder or a pipe in its place must not fail or hang a read).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// At most the first `limit` bytes of a regular file (fewer when it is
// shorter); nothing when it cannot be read, is a link or is not a regular file.
std::optional<std::string> read_file_head(const std::filesystem::path& path, size_t limit);

// The size of a regular file; nothing for a missing file, a link or a folder.
std::optional<uint64_t> regular_file_size(const std::filesystem::path& path);

// A file opened for appending (created when missing), closed on destruction.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  static OfflineResult<AppendFile> open(const std::filesystem::path& path);
  // Every byte reaches the file (the kernel) before this returns.
  OfflineResult<Unit> append(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace mo::offline
