/*
 * Runs one API call as a loop of exchanges: get tokens, build the request, wait for a permit and a
 * start slot, let the transport write into a capped body, then return, refresh or retry. Pacing
 * and permits live in the client, so calls that share one also share its limits, while the retry
 * count, the refresh flag and the reply belong to a single call. The Retry-After value is read
 * when the head arrives and reaches the delay computation through the body sink. The checked GET
 * sits on top of the loop and turns the remaining non-2xx replies into errors.
 */
#include "core/api/client.h"

#include <algorithm>
#include <limits>
#include <random>

#include "core/base/form.h"
#include "core/base/text.h"
#include "core/base/url.h"

namespace mo::api {
namespace {

constexpr std::string_view kRefusedBaseCause =
    "the API address must use https (plain http is allowed only for localhost)";
constexpr std::string_view kCancelled = "cancelled";

constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max();

// Settings are signed; clamping here keeps a negative one from becoming a huge number when it is
// cast to uint64_t.
int64_t non_negative(Millis d) { return d.count() < 0 ? 0 : d.count(); }

// A clock distance in milliseconds as a duration, saturating.
Millis to_millis(uint64_t ms) {
  return Millis(ms > static_cast<uint64_t>(kMaxMs) ? kMaxMs : static_cast<int64_t>(ms));
}

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

// Reads a reply under the cap of its status, remembering why it stopped.
class CappedBody final : public BodySink {
 public:
  explicit CappedBody(uint64_t ok_cap) : ok_cap_(ok_cap) {}

  bool on_head(const HttpResponseHead& head) override {
    got_head = true;
    status = head.status;
    retry_after = parse_retry_after(head.headers);
    // The status picks the cap, so this must run before any data arrives. A 2xx reply whose stated
    // length is already over the cap is refused without reading its body.
    cap = is_2xx(status) ? ok_cap_ : kErrorBodyCap;
    if (head.content_length && *head.content_length > cap) return over_cap();
    return true;
  }

  bool on_data(std::string_view chunk) override {
    // A chunk that would cross the cap is not appended at all, so the body never exceeds it; a
    // body of exactly the cap passes.
    if (body.size() + chunk.size() > cap) return over_cap();
    body.append(chunk);
    return true;
  }

  bool got_head = false;
  uint16_t status = 0;
  std::optional<Millis> retry_after;
  uint64_t cap = 0;
  std::string body;
  bool too_large = false;     // a 2xx body over its cap: the call fails
  bool stopped_short = false;  // an error body cut at its cap: what was read is kept

 private:
  bool over_cap() {
    // Returning false makes the transport report a failure of its own. These flags let api_send
    // tell that deliberate stop from a real network error.
    if (is_2xx(status)) {
      too_large = true;
    } else {
      stopped_short = true;
    }
    return false;
  }
  uint64_t ok_cap_;
};

// 502 and 504 are retried for every request, whatever its method; 429 and 503 only when the
// request opts in.
bool is_retryable_status(uint16_t status, const ApiRequest& req) {
  return (status == 429 && req.retry_on_429) || status == 502 ||
         (status == 503 && req.retry_on_503) || status == 504;
}

}  // namespace

std::string api_user_agent() { return "mo-desktop/0.1.1"; }

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

ApiClient::ApiClient(std::string_view api_url, ApiSettings settings,
                     std::shared_ptr<CredentialSource> credentials, std::shared_ptr<Clock> clock,
                     TransportPtr transport)
    : settings_(settings),
      credentials_(std::move(credentials)),
      clock_(std::move(clock)),
      transport_(std::move(transport)),
      in_flight_(static_cast<size_t>(settings.concurrency < 1 ? 1 : settings.concurrency)) {
  std::string_view trimmed = api_url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  base_url_ = std::string(trimmed);

  auto parsed = url::parse(api_url);
  if (!parsed) {
    base_url_refused_ = true;
  } else if (parsed->scheme == "https") {
    base_url_refused_ = !parsed->has_host();
  } else if (parsed->scheme == "http") {
    // Plain http would put the user's tokens on the wire in the clear; only
    // a service on this machine (the test mock) may be spoken to that way.
    base_url_refused_ = !parsed->has_host() || !url::is_loopback_host(parsed->host);
    // Set only for an accepted loopback address. It becomes allow_http on each request, without
    // which the curl transport refuses http.
    base_is_http_ = !base_url_refused_;
  } else {
    base_url_refused_ = true;
  }
}

Millis ApiClient::reserve_start() {
  uint64_t now, slot;
  {
    // The lock covers only the arithmetic; the caller sleeps after it is released. With 200 ms
    // spacing, two calls at clock 1000 get slots 1000 and 1200, so they wait 0 and 200 ms. A slot
    // is not handed back if its wait is cancelled.
    std::lock_guard g(pacer_mu_);
    now = clock_->now_ms();
    // After an idle spell the slot is simply now, with no saved-up burst. The slot is never before
    // now, so the subtraction below cannot wrap.
    slot = std::max(now, next_request_at_);
    next_request_at_ =
        text::sat_add(slot, static_cast<uint64_t>(non_negative(settings_.request_spacing)));
  }
  return to_millis(slot - now);
}

Result<ApiResponse, ApiError> api_send(ApiClient& client, const ApiRequest& req,
                                       std::stop_token stop) {
  const std::string& path = req.path;
  if (client.base_url_refused_) return fail(ApiError::network(path, std::string(kRefusedBaseCause)));

  std::string target = client.base_url_ + path;
  auto parsed = url::parse(target);
  if (!parsed || !parsed->has_host())
    return fail(ApiError::network(path, "the request address is not a valid URL"));
  if (!req.query.empty()) {
    // A query already in the path is kept and the pairs follow it: "/a?x=1" with y=2 is sent as
    // "x=1&y=2".
    std::string q = parsed->query.value_or("");
    for (const auto& [k, v] : req.query) {
      if (!q.empty()) q.push_back('&');
      q += text::form_encode(k);
      q.push_back('=');
      q += text::form_encode(v);
    }
    parsed->query = std::move(q);
  }
  const std::string request_url = parsed->to_string();

  CredentialSource& source = *client.credentials_;
  const ApiSettings& cfg = client.settings_;
  uint32_t attempt = 0;
  bool refreshed = false;
  // Tokens from a refresh, used for the very next pass only; later passes ask the source again.
  std::optional<Credentials> fresh;

  for (;;) {
    Credentials creds;
    if (fresh) {
      creds = std::move(*fresh);
      fresh.reset();
    } else {
      auto current = source.current_credentials(stop);
      if (!current) return fail(ApiError::no_credentials(std::move(current).error()));
      creds = std::move(*current);
    }

    HttpRequest http;
    http.method = std::string(method_name(req.method));
    http.url = request_url;
    http.allow_http = client.base_is_http_;
    http.total_timeout = cfg.request_timeout;
    http.headers.emplace_back("Authorization", "Bearer " + creds.access_token);
    http.headers.emplace_back("X-MO-Client", api_user_agent());
    if (creds.id_token) http.headers.emplace_back("X-Id-Token", *creds.id_token);
    if (req.json_body) {
      http.headers.emplace_back("Content-Type", "application/json");
      http.body = *req.json_body;
    }
    // A token with a line break would let whoever issued it write headers
    // of their own; such a request is never sent (and never retried).
    for (const auto& [name, value] : http.headers)
      if (!is_valid_header_value(value)) return fail(ApiError::network(path, "invalid header value"));

    CappedBody reply(req.max_body_bytes);
    Result<Unit, TransportError> sent = Unit{};
    {
      // The permit comes before the slot. A slot reserved first could pass while waiting for a
      // permit, and delayed calls could then start closer together than the spacing allows.
      Semaphore::Permit permit = client.in_flight_.acquire(stop);
      if (!permit) return fail(ApiError::network(path, std::string(kCancelled)));
      Millis wait = client.reserve_start();
      if (wait.count() > 0 && !client.clock_->sleep_for(wait, stop))
        return fail(ApiError::network(path, std::string(kCancelled)));
      sent = client.transport_->perform(http, reply, stop);
    }  // the permit is given back before any back-off or refresh

    // Must come before the check of the transport result: the stop at the cap also shows up as a
    // failed exchange and would otherwise be retried.
    if (reply.too_large) return fail(ApiError::too_large(path, reply.cap));

    std::optional<Millis> delay;
    // An error reply cut at its cap still counts as a reply, so a 503 with a long body is judged
    // by its status below.
    if ((!sent || !reply.got_head) && !reply.stopped_short) {
      TransportError e = sent ? TransportError{TransportError::Kind::Other, "the reply had no status line"}
                              : sent.error();
      if (stop.stop_requested()) return fail(ApiError::network(path, std::string(kCancelled)));
      if (e.kind == TransportError::Kind::InvalidRequest) return fail(ApiError::network(path, e.message));
      // Attempts count from 0, so max_retries = 4 allows up to five exchanges, not counting one
      // repeated after a refresh.
      if (attempt >= cfg.max_retries) return fail(ApiError::network(path, e.message));
      delay = retry_delay(client, attempt, std::nullopt);
    } else if (is_2xx(reply.status)) {
      return ApiResponse{reply.status, std::move(reply.body)};
    } else if (reply.status == 401) {
      // A second 401 in the same call, even after other retries, ends it; this bounds the refresh
      // loop.
      if (refreshed) return fail(ApiError::signed_out());
      refreshed = true;
      auto renewed = source.refresh_credentials(creds, stop);
      if (!renewed) return fail(ApiError::no_credentials(std::move(renewed).error()));
      fresh = std::move(*renewed);
      continue;  // at once, and the attempt does not count
    } else if (is_retryable_status(reply.status, req) && attempt < cfg.max_retries) {
      delay = retry_delay(client, attempt, reply.retry_after);
    } else {
      // Also reached by a retryable status whose retries ran out, so callers must check the status
      // themselves.
      return ApiResponse{reply.status, std::move(reply.body)};
    }

    if (delay->count() > 0 && !client.clock_->sleep_for(*delay, stop))
      return fail(ApiError::network(path, std::string(kCancelled)));
    // Catches a stop when the delay was zero and no sleep took place.
    if (stop.stop_requested()) return fail(ApiError::network(path, std::string(kCancelled)));
    ++attempt;
  }
}

Result<ApiResponse, ApiError> api_send_checked(ApiClient& client, std::string_view path,
                                               const Query& query, std::optional<uint64_t> max_body,
                                               std::stop_token stop) {
  ApiRequest req;
  req.method = HttpMethod::Get;
  req.path = std::string(path);
  req.query = query;
  req.max_body_bytes = max_body.value_or(client.settings().default_max_body);
  req.retry_on_429 = true;
  req.retry_on_503 = true;
  MO_TRY_ASSIGN(ApiResponse resp, api_send(client, req, stop));
  if (is_2xx(resp.status)) return resp;
  if (resp.status == 404) return fail(ApiError::not_found(req.path));
  // The error carries only status and path; the reply's body is dropped.
  return fail(ApiError::http(resp.status, req.path));
}

std::optional<Millis> parse_retry_after(const Headers& headers) {
  const std::string* value = nullptr;
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, "retry-after")) {
      value = &v;
      // The first match decides: if its value is unreadable, a later Retry-After is not tried.
      break;
    }
  }
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return std::nullopt;
  std::string_view s = *value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // parse_u64_strict takes an optional '+', then digits only: "", "+", "-5",
  // "5.0" and dates are all refused.
  auto secs = text::parse_u64_strict(s);
  if (!secs) return std::nullopt;
  return to_millis(text::sat_mul(*secs, uint64_t{1000}));
}

Millis retry_delay(const ApiClient& client, uint32_t attempt, std::optional<Millis> retry_after) {
  const ApiSettings& cfg = client.settings();
  // With the default cap, a server asking for 300 s gets 120 s, and "0" means retrying without
  // back-off.
  if (retry_after) return Millis(std::min(non_negative(*retry_after), non_negative(cfg.retry_after_cap)));

  // Limiting the exponent to 10 keeps the shift valid and the factor at most 1024. With the
  // default 500 ms base, attempt 3 gives 500 × 8 = 4000 ms, which jitter turns into 2000 up to
  // just under 4000.
  uint64_t factor = uint64_t{1} << std::min<uint32_t>(attempt, 10);
  uint64_t exp = text::sat_mul(static_cast<uint64_t>(non_negative(cfg.retry_base_delay)), factor);
  uint64_t capped = std::min(exp, static_cast<uint64_t>(non_negative(cfg.retry_max_delay)));

  // One generator per thread, so concurrent calls need no lock here.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double u = static_cast<double>(rng() >> 12) * 0x1p-52;  // [0, 1) from the top 52 bits
  // Jitter is applied after the cap, so it can only shorten the wait, by at most half.
  double ms = static_cast<double>(capped) * (0.5 + 0.5 * u);
  // doubles near the top of the range round up past it; saturate there.
  if (ms >= 9.2e18) return Millis(kMaxMs);
  return Millis(static_cast<int64_t>(ms));
}

}  // namespace mo::api
