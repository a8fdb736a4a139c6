// What the build does to the program's HTML pages before compiling them in:
// the style-nonce placeholder on every <style> element, and the policy
// hashes of inline scripts and script files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mo::shell {

// 'sha256-<base64 of the SHA-256 of bytes>', a source of the policy.
std::string hash_source(std::string_view bytes);

// Every <style> element (any case) gets nonce="<placeholder>" as its first
// attribute; nothing else changes.
std::string add_style_placeholders(std::string_view html);

// The hash sources of the page's inline scripts (script elements without a
// src attribute), in page order.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace mo::shell
