#include "core/session/jwt.h"

#include <cstdint>

#include "core/base/text.h"

namespace mo::session {

namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // A single leftover character carries only 6 bits: never a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Canonical encodings leave the unused low bits of the last character zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<json::OrderedJson> decode_jwt_payload(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  if (payload.empty()) return std::nullopt;
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<int64_t> json_i64_field(const json::OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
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
