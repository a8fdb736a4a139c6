// The program's HttpTransport over libcurl: one easy handle per exchange,
// driven on the calling thread (callers are task threads, never the GTK one).
#pragma once

#include <string>

#include "core/api/http.h"

namespace mo::api {

// What every exchange gets, whatever the request says:
// - redirects are never followed (a 3xx reply goes to the sink as it is);
// - only https is spoken, and http when HttpRequest::allow_http is set; the
//   scheme is checked before libcurl sees the URL and libcurl is restricted
//   to the same protocols;
// - TLS peers and host names are always verified;
// - HTTP/2 is offered by ALPN over TLS only, HTTP/1.1 spoken otherwise; a
//   reply's `end_framed` says the handshake agreed on HTTP/2, whatever its
//   status line claims;
// - total, connect and read (idle) limits come from the request; the idle
//   limit counts from the moment the connection is up;
// - requesting `stop` ends a running exchange at once (Aborted "cancelled");
// - header names and values are checked first (InvalidRequest);
// - libcurl's own defaults that would change the request are switched off:
//   no "Expect: 100-continue", no form Content-Type on a body the caller did
//   not type, no compression, no proxy CONNECT headers in the reply.
// Error kinds: time limits → Timeout; resolve/connect/TLS set-up → Connect;
// unusable URL, scheme or header → InvalidRequest; the sink or the stop token
// ending the exchange → Aborted; anything else → Other. Messages are
// libcurl's short descriptions, which never carry the URL.
class CurlTransport final : public HttpTransport {
 public:
  // Initialises libcurl for the process the first time one is made.
  CurlTransport();
  // Trusts only the authorities in `ca_file` (tests with their own
  // certificate authority); the system's store is used otherwise.
  explicit CurlTransport(std::string ca_file);
  Result<Unit, TransportError> perform(const HttpRequest& request, BodySink& sink,
                                       std::stop_token stop = {}) override;

 private:
  std::string ca_file_;
};

TransportPtr make_curl_transport();

}  // namespace mo::api
