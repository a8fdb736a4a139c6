// The program's own pages, compiled in: a static table of Brotli-compressed
// files keyed by path ("/index.html"), and the script hashes the page
// server adds to each page's content security policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mo::shell {

struct EmbeddedFile {
  std::string_view path;    // "/…", compared exactly
  std::string_view stored;  // the content, Brotli-compressed
};

// One source of the policy, in its quoted form ("'sha256-…'").
struct HashSource {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view source;
  bool operator==(const HashSource&) const = default;
};

struct PageHashes {
  std::string_view page;  // path key of an HTML page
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

  // The file's content, decompressed afresh on every call (nothing is
  // cached); nullopt for a path that is not there or an entry that does not
  // decompress.
  std::optional<std::string> get(std::string_view path) const;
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

// Brotli-decompresses `stored` in 4096-byte blocks; nullopt when it is not
// one whole Brotli stream.
std::optional<std::string> brotli_decompress(std::string_view stored);

}  // namespace mo::shell
