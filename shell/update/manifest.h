// The update manifest ("latest.json"): its strict reader, the verdict for
// this install, and the version order the updater uses to decide whether a
// release is newer. No state and no input or output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace mo::shell::update {

// A Semantic Versioning 2.0.0 version: numbers without leading zeros,
// optional pre-release and build identifiers.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  bool operator==(const SemVer&) const = default;
};

// Every leading lower-case "v" removed; nothing else is trimmed.
std::string_view strip_version_prefix(std::string_view text);
// The text as a version, after strip_version_prefix; nullopt when it is not one.
std::optional<SemVer> parse_version(std::string_view text);
// <0, 0, >0: SemVer precedence, then build metadata as the last tie-break
// (no build below any build; numeric identifiers by value, then fewer
// leading zeros below more).
int compare_versions(const SemVer& a, const SemVer& b);
// True only when both texts are versions and `offered` orders above `current`.
bool is_newer_version(std::string_view current, std::string_view offered);

inline constexpr size_t kManifestMaxBytes = 262'144;

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct FileEntry {
  std::string platform;
  std::string kind;
  std::string name;
  std::string url;
  uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  // A platform key given twice keeps its later entry.
  std::map<std::string, PlatformEntry> platforms;
  uint32_t schema = 0;
  std::vector<FileEntry> files;
};

// One JSON object and nothing after it. Required keys missing give "missing
// field `x`" (the first in field order), a key of a record given twice
// "duplicate field `x`"; null is never a value.
json::JResult<Manifest> read_manifest(std::string_view text);

// This install's platform key: "linux-{arch}-appimage".
std::string appimage_platform_key();

struct ManifestVerdict {
  enum class Kind { Invalid, NotNewer, NoBuild, Offer };
  Kind kind = Kind::Invalid;
  // Invalid: the message. NoBuild and Offer: the version as written.
  std::string text;
  // Offer: the entry for this install.
  std::optional<PlatformEntry> entry;
};

// In order: size, reading, the version, newer or not, the platform entry,
// the entry's url and signature.
ManifestVerdict evaluate_manifest(std::string_view text, std::string_view current_version,
                                  std::span<const std::string> platform_keys);

}  // namespace mo::shell::update
