// Reading the claims of the page's JSON Web Tokens. The tokens are only read,
// never verified: the service checks them, we only need their expiry and the
// name to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace mo::session {

// Tokens are renewed when fewer than this many seconds are left.
inline constexpr int64_t kTokenMarginSecs = 300;

// The payload of "header.payload.signature" as a JSON object. Exactly two
// dots; header and signature may be empty, the payload may not; trailing '='
// of the payload are dropped. Anything unreadable gives none.
std::optional<json::OrderedJson> decode_jwt_payload(std::string_view token);

// An integer member that fits a signed 64-bit value; floats, larger unsigned
// values, other types and missing members give none.
std::optional<int64_t> json_i64_field(const json::OrderedJson& object, std::string_view key);
// A member that is a non-empty JSON string.
std::optional<std::string> json_str_field(const json::OrderedJson& object, std::string_view key);

// The token's `exp` claim, seconds since 1970.
std::optional<int64_t> jwt_exp_claim(std::string_view token);
// The token's `iat` claim, seconds since 1970.
std::optional<int64_t> jwt_iat_claim(std::string_view token);

// exp - now, saturating; none without a readable `exp`.
std::optional<int64_t> seconds_left(std::string_view token, int64_t now);
// The token's `exp` is at least kTokenMarginSecs after `now`.
bool token_still_fresh(std::string_view token, int64_t now);

// The name shown for a signed-in user: the first of the ID token's claims
// "email", "name", "cognito:username" that is a non-empty string.
std::optional<std::string> display_name_from_id_token(std::string_view id_token);

}  // namespace mo::session
