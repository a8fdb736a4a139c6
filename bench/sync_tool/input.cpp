// Reading the files the subcommands are given.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/sync_tool/sync_tool.h"

namespace mo::tool {

// Returns the whole file unchanged, or prints the reason to stderr and returns nullopt, so callers
// need only exit.
std::optional<std::string> read_input_file(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  std::string bytes;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    bool failed = std::ferror(f) != 0;
    // fclose may overwrite errno, so the read error is kept for the message below.
    int err = errno;
    std::fclose(f);
    if (!failed) return bytes;
    errno = err;
  }
  std::fprintf(stderr, "error: cannot read %s: %s\n", path, std::strerror(errno));
  return std::nullopt;
}

}  // namespace mo::tool
