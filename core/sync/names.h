// Safe file names for what the program writes into folders of the user's:
// any text becomes one file-name component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mo::sync {

inline constexpr size_t kMaxNameBytes = 200;
inline constexpr size_t kMaxExtBytes = 16;

// NFC; zero-width and direction-control characters dropped; " * / : < > ? \ |
// made '_'; controls and white space made single inner spaces; dots and
// spaces trimmed at both ends; device names ("con", "lpt1"…) prefixed with
// '_'; at most 200 bytes, keeping a short extension; never empty ("untitled").
std::string sanitize_file_name(std::string_view text);

}  // namespace mo::sync
