// Unsigned JSON Web Tokens for tests: the program reads tokens, it never
// verifies them, so a made-up signature is enough.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace mo::testing {

// "{header}.{payload}.sig" with the payload's compact JSON.
std::string make_jwt(const json::OrderedJson& payload);
// A token whose `exp` is `exp` (and `iat` when given), plus optional claims.
std::string jwt_with_exp(int64_t exp, std::optional<int64_t> iat = std::nullopt,
                         const json::OrderedJson& extra = json::OrderedJson::object());

}  // namespace mo::testing
