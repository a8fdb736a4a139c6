/*
 * Joins an encoded header, the encoded claims and a fixed signature text with dots.
 */
#include "support/test_tokens.h"

#include "core/base/crypto.h"

namespace mo::testing {

std::string make_jwt(const json::OrderedJson& payload) {
  return crypto::base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         crypto::base64url_encode(json::to_compact(payload)) + ".sig";
}

std::string jwt_with_exp(int64_t exp, std::optional<int64_t> iat, const json::OrderedJson& extra) {
  json::OrderedJson p = json::OrderedJson::object();
  p["exp"] = exp;
  if (iat) p["iat"] = *iat;
  // Written last, so an exp or iat in `extra` replaces the one set above.
  for (const auto& [k, v] : extra.items()) p[k] = v;
  return make_jwt(p);
}

}  // namespace mo::testing
