// The error of every request made through the API client, and the short
// texts made from raw failures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mo::api {

struct ApiError {
  enum class Kind { SignedOut, NoCredentials, NotFound, Http, Network, Unexpected, TooLarge };
  Kind kind = Kind::Network;
  std::string url;     // NotFound, Http, Network, Unexpected, TooLarge: the request path
  std::string text;    // NoCredentials: reason; Network: cause; Unexpected: detail
  uint16_t status = 0; // Http
  uint64_t limit = 0;  // TooLarge

  static ApiError signed_out() { return ApiError(Kind::SignedOut); }
  static ApiError no_credentials(std::string reason);
  static ApiError not_found(std::string url);
  static ApiError http(uint16_t status, std::string url);
  static ApiError network(std::string url, std::string cause);
  static ApiError unexpected(std::string url, std::string detail);
  static ApiError too_large(std::string url, uint64_t limit);

  ApiError() = default;
  // The display text ("HTTP 503 from /papers/7", …).
  std::string display() const;
  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Kind k) : kind(k) {}
};

// The service's own explanation of a refused request: "detail" as a string,
// or the "msg" strings of a "detail" array joined with "; ", cut to 400
// characters; "" for anything else.
std::string error_detail_from_body(std::string_view body);

}  // namespace mo::api
