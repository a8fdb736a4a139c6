// The program's own pages, compiled in: a static table of Brotli-compressed
// files keyed by path ("/index.html"), and the script hashes the page
// server adds to each page's content security policy.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mo::shell {

struct EmbeddedFile {
  std::string_view path;             // "/…", compared exactly
  std::span<const uint8_t> stored;   // the content, Brotli-compressed
};

// One source of the policy, in its quoted form ("'sha256-…'").
struct HashSource {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view source;
};

struct PageHashes {
  std::string_view page;                // path key of an HTML page
  std::span<const HashSource> hashes;
};

// Holds only views of static tables; copying it is cheap.
class EmbeddedFrontend {
 public:
  EmbeddedFrontend() = default;
  // `files` must be sorted by path.
  EmbeddedFrontend(std::span<const EmbeddedFile> files, std::span<const HashSource> global_hashes,
                   std::span<const PageHashes> page_hashes)
      : files_(files), global_(global_hashes), pages_(page_hashes) {}

  // Every path key with its stored bytes, in path order.
  std::span<const EmbeddedFile> entries() const { return files_; }
  // The global script hashes, then the page's own (none for a key that is
  // not a page).
  std::vector<HashSource> policy_hashes(std::string_view page) const;

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const HashSource> global_;
  std::span<const PageHashes> pages_;
};

}  // namespace mo::shell
