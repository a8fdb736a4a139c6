#include "support/test_tokens.h"

namespace mo::testing {

std::string base64url_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::string make_jwt(const json::OrderedJson& payload) {
  return base64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         base64url_encode(json::to_compact(payload)) + ".sig";
}

std::string jwt_with_exp(int64_t exp, std::optional<int64_t> iat, const json::OrderedJson& extra) {
  json::OrderedJson p = json::OrderedJson::object();
  p["exp"] = exp;
  if (iat) p["iat"] = *iat;
  for (const auto& [k, v] : extra.items()) p[k] = v;
  return make_jwt(p);
}

}  // namespace mo::testing
