// Minisign signatures, verified with libsodium: the public key as the build
// carries it (the base64 of a public-key file), the signature file the
// update manifest carries (base64 of a .minisig file), Ed25519 over the file
// or over its BLAKE2b-512 hash, and the trusted comment under the global
// signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace mo::shell::update {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// The key from the base64 of a minisign public-key file (an untrusted
// comment line, then the key line), or from the key line alone.
Result<MinisignKey, std::string> parse_minisign_key(std::string_view setting);

// Checks `signature` (the base64 of a .minisig file, or its text) for `data`
// under `key` and gives the trusted comment. The key ids must match, the
// file's signature must hold, and the global signature over the file's
// signature and the trusted comment must hold.
Result<std::string, std::string> minisign_verify(const MinisignKey& key, std::string_view signature,
                                                 std::string_view data);

// The version a trusted comment states: its "version:{v}" field (fields are
// separated by tabs or spaces); none when it states none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace mo::shell::update
