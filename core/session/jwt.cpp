/*
 * Reads single claims out of a token's middle part. decode_jwt_payload splits the token and parses
 * the payload, the two field readers fetch a member of the wanted type, and the functions below
 * combine them into expiry, issue time, freshness and display name. Nothing is cached, so each
 * call decodes the token again.
 */
#include "core/session/jwt.h"

#include <cstdint>

#include "core/base/crypto.h"
#include "core/base/text.h"

namespace mo::session {

std::optional<json::OrderedJson> decode_jwt_payload(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // For "aa.bbb.cc" first is 2 and second is 6, so the payload starts at 3 and is 6 - 2 - 1 = 3
  // characters long.
  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  if (payload.empty()) return std::nullopt;
  auto bytes = crypto::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<int64_t> json_i64_field(const json::OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // The parser holds non-negative integers as unsigned, so an ordinary `exp` takes this branch. A
  // value above INT64_MAX would turn negative in the cast and is refused instead.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}

std::optional<std::string> json_str_field(const json::OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<int64_t> jwt_exp_claim(std::string_view token) {
  auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  return json_i64_field(*payload, "exp");
}

std::optional<int64_t> jwt_iat_claim(std::string_view token) {
  auto payload = decode_jwt_payload(token);
  if (!payload) return std::nullopt;
  return json_i64_field(*payload, "iat");
}

std::optional<int64_t> seconds_left(std::string_view token, int64_t now) {
  auto exp = jwt_exp_claim(token);
  if (!exp) return std::nullopt;
  return text::sat_sub(*exp, now);
}

bool token_still_fresh(std::string_view token, int64_t now) {
  auto left = seconds_left(token, now);
  // A token without a readable expiry counts as not fresh. With exp 1300 it is fresh at now 1000,
  // but no longer at 1001.
  return left && *left >= kTokenMarginSecs;
}

std::optional<std::string> display_name_from_id_token(std::string_view id_token) {
  auto payload = decode_jwt_payload(id_token);
  if (!payload) return std::nullopt;
  for (const char* claim : {"email", "name", "cognito:username"})
    if (auto v = json_str_field(*payload, claim)) return v;
  return std::nullopt;
}

}  // namespace mo::session
