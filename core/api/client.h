// The one authorized client of the service API: tokens from a credential
// source, one refresh after a 401, pacing and a cap on requests in flight,
// retries with back-off, and body caps.
//
// Every call blocks the calling task thread and takes a stop token; every
// wait (permit, pacing, back-off) goes through the client's Clock, so tests
// drive it with a ManualClock. A stopped call ends with Network "cancelled".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/api/errors.h"
#include "core/api/http.h"
#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/runtime.h"

namespace mo::api {

// The tokens a request is sent with.
struct Credentials {
  std::string access_token;             // sent as the bearer token
  std::optional<std::string> id_token;  // sent in X-Id-Token when present
  bool operator==(const Credentials&) const = default;
  // The tokens only as "<redacted>", so the form is safe in a log line.
  std::string debug() const {
    return std::string("Credentials { access_token: <redacted>, id_token: ") +
           (id_token ? "Some(<redacted>)" : "None") + " }";
  }
};

// Where the client gets its tokens (the session implements it). Both calls
// may come from several threads at once; a failure is a short text that
// ends up in ApiError::NoCredentials and must not hold a token.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // The stored tokens while valid; refreshed first when about to expire.
  virtual Result<Credentials, std::string> current_credentials(std::stop_token stop) = 0;
  // Called with the tokens the service just refused (401): refresh now.
  virtual Result<Credentials, std::string> refresh_credentials(const Credentials& rejected,
                                                               std::stop_token stop) = 0;
};

// The client's tuning values, production values by default.
struct ApiSettings {
  Millis request_spacing{200};      // least time between two request starts
  Millis request_timeout{30'000};   // one whole exchange, body included
  Millis retry_base_delay{500};     // back-off before the first retry, before jitter
  Millis retry_max_delay{30'000};   // cap of a computed back-off
  Millis retry_after_cap{120'000};  // cap of a server's Retry-After
  int64_t concurrency = 2;          // exchanges in flight; below 1 counts as 1
  uint64_t default_max_body = 64ull * 1024 * 1024;  // 2xx body cap when none is given
  uint32_t max_retries = 4;         // retries after the first attempt

  static ApiSettings production() { return ApiSettings{}; }
  // The test-mock service answers at once; only the spacing differs.
  static ApiSettings test_mock() {
    ApiSettings s;
    s.request_spacing = Millis(5);
    return s;
  }
};

// Cap of a non-2xx reply's body; longer error bodies are cut, not refused.
inline constexpr uint64_t kErrorBodyCap = 65'536;

// "mo-desktop/0.1.1", sent as X-MO-Client.
std::string api_user_agent();

enum class HttpMethod { Get, Post, Put, Delete };
std::string_view method_name(HttpMethod m);

using Query = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  // Appended to the base URL; starts with '/'. Also the url of every ApiError.
  std::string path;
  // Appended form-encoded in list order; an empty list adds no '?'.
  Query query;
  // Compact JSON text, sent with Content-Type application/json.
  std::optional<std::string> json_body;
  uint64_t max_body_bytes = 64ull * 1024 * 1024;  // largest accepted 2xx body
  bool retry_on_429 = false;
  bool retry_on_503 = false;

  ApiRequest& with_json(const json::OrderedJson& v) {
    json_body = json::to_compact(v);
    return *this;
  }
  ApiRequest& with_json(const json::SortedJson& v) {
    json_body = json::to_compact(v);
    return *this;
  }
};

// A reply api_send did not turn into an error: every 2xx, and every other
// status it did not retry (or whose retries ran out).
struct ApiResponse {
  uint16_t status = 0;
  std::string body;
};

class ApiClient {
 public:
  // `api_url` must be https, or http to localhost, 127.x.y.z or ::1; any
  // other address is kept but every request fails without connecting.
  ApiClient(std::string_view api_url, ApiSettings settings,
            std::shared_ptr<CredentialSource> credentials, std::shared_ptr<Clock> clock,
            TransportPtr transport);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The API URL without its trailing '/'s.
  const std::string& base_url() const { return base_url_; }
  bool base_url_refused() const { return base_url_refused_; }
  const ApiSettings& settings() const { return settings_; }
  Clock& clock() const { return *clock_; }

 private:
  friend Result<ApiResponse, ApiError> api_send(ApiClient&, const ApiRequest&, std::stop_token);
  // Reserves the next start slot; returns how long to wait for it.
  Millis reserve_start();

  std::string base_url_;
  bool base_url_refused_ = false;
  bool base_is_http_ = false;
  ApiSettings settings_;
  std::shared_ptr<CredentialSource> credentials_;
  std::shared_ptr<Clock> clock_;
  TransportPtr transport_;
  Semaphore in_flight_;
  std::mutex pacer_mu_;
  uint64_t next_request_at_ = 0;  // clock milliseconds of the next free start
};

// The authorized request: see the header comment. Returns the reply for 2xx
// and for statuses it does not retry; errors as ApiError (url = the path).
Result<ApiResponse, ApiError> api_send(ApiClient& client, const ApiRequest& request,
                                       std::stop_token stop = {});

// GET with both retry flags; 404 becomes NotFound, any other non-2xx Http.
Result<ApiResponse, ApiError> api_send_checked(ApiClient& client, std::string_view path,
                                               const Query& query = {},
                                               std::optional<uint64_t> max_body = std::nullopt,
                                               std::stop_token stop = {});

// GET and read the whole body as one record with `read`, which is either a
// record reader `json::JResult<T>(json::Reader&)` (the body must then hold
// nothing after the record) or a whole-text reader
// `json::JResult<T>(std::string_view)` such as deserialize_paper. A body
// that does not read gives Unexpected with the reader's error text.
template <class T, class ReadFn>
Result<T, ApiError> api_get_json(ApiClient& client, std::string_view path, const Query& query,
                                 ReadFn&& read, std::stop_token stop = {}) {
  MO_TRY_ASSIGN(ApiResponse resp, api_send_checked(client, path, query, std::nullopt, stop));
  json::JResult<T> parsed = [&]() -> json::JResult<T> {
    if constexpr (std::is_invocable_v<ReadFn&, json::Reader&>) {
      json::Reader reader(resp.body);
      MO_TRY_ASSIGN(T value, read(reader));
      MO_TRY(reader.finish());
      return value;
    } else {
      return read(std::string_view(resp.body));
    }
  }();
  if (!parsed) return fail(ApiError::unexpected(std::string(path), parsed.error().display()));
  return std::move(*parsed);
}

// The first Retry-After header as whole seconds ("7", "+7", " 7 "); none
// for a missing header, a negative or fractional number, an HTTP date, or
// bytes other than visible ASCII and tab. Very large values saturate.
std::optional<Millis> parse_retry_after(const Headers& headers);

// The wait before retry number `attempt` + 1: the server's Retry-After
// (capped, no jitter) or base × 2^min(attempt, 10), capped, times a random
// factor in [0.5, 1). Saturates instead of overflowing.
Millis retry_delay(const ApiClient& client, uint32_t attempt, std::optional<Millis> retry_after);

}  // namespace mo::api
