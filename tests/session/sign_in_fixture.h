// Helpers for the sign-in tests: a raw HTTP client for exact bytes, free
// loopback ports, a hosted sign-in service on 127.0.0.1 (authorize check and
// token endpoint) and a browser that follows the redirect with libcurl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/session/session_store.h"
#include "session_fixture.h"
#include "support/http_fixture.h"

namespace mo::testing {

// The user a sign-in test signs in.
inline const std::string kSignInUser = "ada";

// Sends `bytes` on a new connection to 127.0.0.1:port, half-closes, and
// returns everything until the server closes (10 s guard). `answered` is
// false when the server closed without a byte.
std::string raw_request(uint16_t port, std::string_view bytes);
// Connects and sends nothing; the descriptor (or -1).
int raw_connect(uint16_t port);
// Everything until the peer closes (10 s guard); `reset` when it ended in an error.
std::string read_until_closed(int fd, bool* reset = nullptr);

// `n` distinct ports of 127.0.0.1 where nothing listens right now.
std::vector<uint16_t> free_ports(size_t n);

// A GET request head for `target` with the Host header `host`.
std::string get_request(std::string_view target, std::string_view host);

// An access token for `user` (claim "username") valid for an hour, issued now.
std::string access_token_for(const std::string& user, int64_t exp_offset = 3600);
// {"access_token":…,"id_token":…,"refresh_token":…,"expires_in":3600,"token_type":"Bearer"}
std::string token_reply(const std::string& access, const std::string& id,
                        const std::string& refresh);

// The session's settings with both services on `service` and the given ports.
session::SessionSettings sign_in_settings(const HttpFixture& service,
                                          std::vector<uint16_t> ports);

struct BrowserVisit {
  int status = 0;
  std::string body;
  std::string error;  // the transport's message when the visit failed
};
// The query value of an absolute address ("" when absent).
std::string query_value(const std::string& address, std::string_view name);
// The redirect URI of an authorize address followed by "?" and `query`.
std::string redirect_to(const std::string& authorize, const std::string& query);
// GET `address` with libcurl, as the system browser would.
BrowserVisit browse(const std::string& address);

}  // namespace mo::testing
