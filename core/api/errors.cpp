/*
 * Builds the API client's error values and turns them, or a refused reply's JSON body, into short
 * text for display. The named constructors go through the private ApiError(Kind), so outside code
 * picks a kind together with its fields. display() then reads the fields that belong to that kind,
 * while error_detail_from_body() works on its own and yields an empty string when the body
 * explains nothing.
 */
#include "core/api/errors.h"

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/text.h"

namespace mo::api {

// Like the other named constructors, this fills in what its kind uses and leaves the rest at their
// defaults; the defaulted operator== compares all fields, so a stray value would make equal errors
// differ.
ApiError ApiError::no_credentials(std::string reason) {
  ApiError e(Kind::NoCredentials);
  e.text = std::move(reason);
  return e;
}
ApiError ApiError::not_found(std::string url) {
  ApiError e(Kind::NotFound);
  e.url = std::move(url);
  return e;
}
ApiError ApiError::http(uint16_t status, std::string url) {
  ApiError e(Kind::Http);
  e.status = status;
  e.url = std::move(url);
  return e;
}
ApiError ApiError::network(std::string url, std::string cause) {
  ApiError e(Kind::Network);
  e.url = std::move(url);
  e.text = std::move(cause);
  return e;
}
ApiError ApiError::unexpected(std::string url, std::string detail) {
  ApiError e(Kind::Unexpected);
  e.url = std::move(url);
  e.text = std::move(detail);
  return e;
}
ApiError ApiError::too_large(std::string url, uint64_t limit) {
  ApiError e(Kind::TooLarge);
  e.url = std::move(url);
  e.limit = limit;
  return e;
}

std::string ApiError::display() const {
  switch (kind) {
    case Kind::SignedOut: return "signed out or session expired";
    case Kind::NoCredentials: return fmt::format("no credentials available: {}", text);
    case Kind::NotFound: return fmt::format("not found: {}", url);
    case Kind::Http: return fmt::format("HTTP {} from {}", status, url);
    case Kind::Network: return fmt::format("network error on {}: {}", url, text);
    case Kind::Unexpected: return fmt::format("unexpected response from {}: {}", url, text);
    case Kind::TooLarge: return fmt::format("response from {} is larger than {} bytes", url, limit);
  }
  // Reached only if kind holds a value outside the enum.
  return "request failed";
}

std::string error_detail_from_body(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) {
    // A reply with a repeated key is still the service's explanation; read
    // it leniently (the last value of a key wins) before giving up.
    json::Reader r(body);
    auto v = r.read_value(false);
    // finish() has to succeed as well, so a value with something unreadable after it gives no
    // detail.
    if (!v || !r.finish()) return "";
    parsed = std::move(*v);
  }
  const auto& v = *parsed;
  if (!v.is_object()) return "";
  auto it = v.find("detail");
  if (it == v.end()) return "";
  if (it->is_string()) return text::utf8_take_chars(it->get_ref<const std::string&>(), 400);
  if (it->is_array()) {
    std::string joined;
    bool any = false;
    for (const auto& el : *it) {
      // Elements without a string "msg" are skipped: [{"msg":"a"},{"x":1},{"msg":"b"}] gives "a;
      // b".
      if (!el.is_object()) continue;
      auto m = el.find("msg");
      if (m == el.end() || !m->is_string()) continue;
      // A flag rather than a test for empty text, so an empty first message still counts as an
      // entry.
      if (any) joined += "; ";
      joined += m->get_ref<const std::string&>();
      any = true;
    }
    return text::utf8_take_chars(joined, 400);
  }
  return "";
}

}  // namespace mo::api
