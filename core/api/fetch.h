// Downloads of non-API addresses (PDF links, presigned storage links, project
// files) into files: no credentials, per-host spacing, one transfer at a time
// program-wide, ETags, a byte cap, a SHA-256 on the way and an atomic rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/http.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/base/runtime.h"
#include "core/base/url.h"

namespace mo::api {

struct FetchError {
  enum class Kind { NotFetchable, Http, TooLarge, Network, Io };
  Kind kind = Kind::Network;
  uint16_t status = 0;  // Http
  uint64_t cap = 0;     // TooLarge
  std::string text;     // Network, Io

  static FetchError not_fetchable() { return {Kind::NotFetchable, 0, 0, {}}; }
  static FetchError http(uint16_t s) { return {Kind::Http, s, 0, {}}; }
  static FetchError too_large(uint64_t c) { return {Kind::TooLarge, 0, c, {}}; }
  static FetchError network(std::string t) { return {Kind::Network, 0, 0, std::move(t)}; }
  static FetchError io(std::string t) { return {Kind::Io, 0, 0, std::move(t)}; }

  // "not a fetchable URL", "HTTP 404", "larger than the N byte cap",
  // "network error: …", "file error: …". Never contains a URL.
  std::string display() const;
  bool operator==(const FetchError&) const = default;
};

struct FetchOutcome {
  bool not_modified = false;  // 304: nothing was written
  uint64_t bytes = 0;
  std::string sha256;         // 64 lower-case hex digits
  std::optional<std::string> etag;
  // The reply marked where its body ends (a Content-Length the bytes
  // matched, chunks up to the last one, or the clean end of a stream on a
  // connection that negotiated HTTP/2); false when only the close of an
  // HTTP/1 connection ended it, which a cut connection does as well, even
  // when its status line says "HTTP/2".
  bool end_known = false;
};

struct EtagCheck {
  bool not_modified = false;  // 304; otherwise the address answered 2xx
  std::optional<std::string> etag;
};

struct FetcherSettings {
  std::string user_agent = "Mozilla/5.0 (compatible; MorsellaDesktop)";
  Millis host_interval{3000};
  Millis timeout{60000};  // connect time-out and read (idle) time-out
  uint64_t max_bytes = 209'715'200;
  bool allow_plain_http = false;
};

struct FetchTarget {
  url::Url url;
  std::string host_key;  // host, or "host:port" for a non-default port
};

class Fetcher {
 public:
  Fetcher(FetcherSettings settings, TransportPtr transport, std::shared_ptr<Clock> clock);

  const FetcherSettings& settings() const { return settings_; }
  Clock& clock() { return *clock_; }
  HttpTransport& transport() { return *transport_; }

  // https (or http when allowed) with a host; nullopt otherwise.
  std::optional<FetchTarget> parse_fetchable_url(std::string_view text) const;

  // The program-wide transfer lock, served in arrival order. fetch_to_file
  // and check_etag take it themselves; uploads take it around their request.
  FifoLock& transfer_lock() { return lock_; }
  // Sleeps until `host_interval` has passed since the last request to the
  // host, then records this one. Call with transfer_lock() held. False when
  // stopped while waiting.
  bool wait_host_interval(const std::string& host_key, std::stop_token stop = {});

  // Streams `url` into `destination` through "<destination>.part". With an
  // etag, a 304 answer leaves the destination untouched. Every failure
  // removes the .part file and leaves the destination as it was.
  Result<FetchOutcome, FetchError> fetch_to_file(std::string_view url,
                                                 const std::filesystem::path& destination,
                                                 std::optional<std::string> etag,
                                                 std::optional<uint64_t> cap,
                                                 std::stop_token stop = {});

  // Asks whether `url` changed since `etag` without reading the body.
  Result<EtagCheck, FetchError> check_etag(std::string_view url, std::optional<std::string> etag,
                                           std::stop_token stop = {});

  // One GET with If-None-Match and redirects followed by the download rule;
  // `sink` sees only the final reply. Call with transfer_lock() held (the
  // host spacing is applied here).
  Result<Unit, FetchError> send_conditional_get(const FetchTarget& target,
                                                const std::optional<std::string>& etag,
                                                BodySink& sink, std::stop_token stop);

 private:
  FetcherSettings settings_;
  TransportPtr transport_;
  std::shared_ptr<Clock> clock_;
  FifoLock lock_;
  std::mutex table_mu_;
  std::map<std::string, uint64_t> last_request_;
};

// The first ETag header when all of it is visible ASCII or tab.
std::optional<std::string> read_etag_header(const HttpResponseHead& head);
// "<destination>.part" beside the destination.
std::filesystem::path part_file_path(const std::filesystem::path& destination);

}  // namespace mo::api
