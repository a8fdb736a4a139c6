// The HTTP seam: every exchange of the program (API, downloads, token
// service, probes, uploads) goes through an HttpTransport. The program uses
// libcurl; tests can script replies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"

namespace mo::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE
  std::string url;             // absolute http(s) URL, already encoded
  Headers headers;             // sent in this order
  std::string body;            // sent when the method carries a body
  // Plain http is refused unless the caller opts in: each caller has its own
  // rule for when an unencrypted exchange is acceptable (the API client only
  // for loopback hosts, the probe always, downloads per their own rule).
  bool allow_http = false;
  // Limits; zero means "no limit of this kind".
  Millis total_timeout{0};    // the whole exchange, body included
  Millis connect_timeout{0};  // connection set-up (DNS, TCP, TLS)
  Millis read_timeout{0};     // longest silence while waiting for bytes
};

struct HttpResponseHead {
  uint16_t status = 0;
  Headers headers;                        // in the order received, names as sent
  std::optional<uint64_t> content_length;  // a stated exact length, if any
  // The connection negotiated HTTP/2 (never taken from the status line),
  // whose framing marks where the body ends: a stream reset with an error
  // or a connection cut before that end fails the exchange.
  bool end_framed = false;
  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the reply as it arrives. Returning false from either callback
// stops the exchange at once (the transport then reports Aborted).
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool on_head(const HttpResponseHead& head) = 0;
  virtual bool on_data(std::string_view chunk) = 0;
};

struct TransportError {
  enum class Kind {
    Timeout,         // a time limit of the request ran out
    Connect,         // name resolution, TCP connect or TLS handshake failed
    InvalidRequest,  // the request could not be built (bad URL, scheme, header value)
    Aborted,         // the sink asked to stop, or the stop token fired
    Other,           // any other failure while sending or reading
  };
  Kind kind = Kind::Other;
  std::string message;  // short, one line, never contains the URL
};

// One exchange at a time per call; implementations are safe to call from
// many threads at once. Redirects are never followed: a 3xx reply is handed
// to the sink like any other. Only https is spoken, and http when the request
// allows it. A header name or value that could split the request (control
// bytes other than tab, DEL) fails as InvalidRequest before anything is sent.
// on_head is called once, for the final (non-1xx) reply, before any body byte.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<Unit, TransportError> perform(const HttpRequest& request, BodySink& sink,
                                               std::stop_token stop = {}) = 0;
};

using TransportPtr = std::shared_ptr<HttpTransport>;

// A header value may hold any byte but the control bytes below 0x20 (tab
// excepted) and DEL: CR or LF in a value would let it write further headers.
bool is_valid_header_value(std::string_view value);
// A header name is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

// "timed out", "could not connect" or "request failed".
std::string describe_network_error(const TransportError& e);

// A whole reply held in memory, for small exchanges (token service, probes, tests).
struct BufferedResponse {
  HttpResponseHead head;
  std::string body;
};
// Runs `request` and keeps the body, refusing bodies over `max_body` bytes
// (Aborted with the message "body too large").
Result<BufferedResponse, TransportError> perform_buffered(HttpTransport& transport,
                                                          const HttpRequest& request,
                                                          uint64_t max_body,
                                                          std::stop_token stop = {});

}  // namespace mo::api
