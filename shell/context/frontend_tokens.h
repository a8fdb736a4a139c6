// The placeholders the build puts into the program's HTML pages and the
// local page server replaces with a fresh nonce in each response. Shared by
// the build's generator and the server; the generator refuses a page that
// already holds either text, so only the ones it wrote are ever replaced.
#pragma once

#include <string_view>

namespace mo::shell {

inline constexpr std::string_view kStyleNoncePlaceholder = "mo-style-nonce-7c2f94e1d05b";
inline constexpr std::string_view kScriptNoncePlaceholder = "mo-script-nonce-7c2f94e1d05b";

}  // namespace mo::shell
