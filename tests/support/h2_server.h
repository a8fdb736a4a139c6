// A real HTTP/2 server over TLS on 127.0.0.1 (Python's h2, as Debian ships
// it in python3-h2), run as a child process for the download tests. Its
// certificate is made with openssl at start; a CurlTransport given
// ca_file() trusts it. It answers GET of these paths (a query is ignored),
// N being a byte count, always without a Content-Length unless told:
// - /whole/N: the N bytes of h2_body(N), in several DATA frames, then the
//   end of the stream;
// - /length/N: the same with "content-length: N";
// - /reset/N: half of them, then RST_STREAM (INTERNAL_ERROR);
// - /noerror/N: half of them, then RST_STREAM (NO_ERROR);
// - /cut/N: half of them, then the connection closed without a GOAWAY.
// Made with Speaks::Http1, it offers only "http/1.1" by ALPN and answers
// /V/MODE/N in HTTP/1.1 bytes under the status line "HTTP/V 200" (V such
// as 1.1, 2 or 2.0: what a server may claim), then closes the connection
// cleanly (TLS close_notify), MODE being
// - whole, cut: all N bytes, or half of them, with neither a length nor
//   chunks (the close ends the body);
// - length, short: "content-length: N", then all N bytes or half of them;
// - chunked, chunkcut: chunks of all N bytes and the last chunk, or chunks
//   of half of them and no last chunk.
#pragma once

#include <memory>
#include <string>

#include "support/held_process.h"
#include "support/temp_dir.h"

namespace mo::testing {

// The bytes the server sends for N.
std::string h2_body(size_t n);

class H2Server {
 public:
  enum class Speaks { Http2, Http1 };
  explicit H2Server(Speaks speaks = Speaks::Http2);
  // False when Python's h2 or openssl is missing (the test then says so).
  bool ready() const { return port_ > 0; }
  std::string url(const std::string& path) const;
  std::string ca_file() const { return (dir_.path() / "cert.pem").string(); }
  const std::string& output() const { return child_ ? child_->output() : empty_; }

 private:
  TempDir dir_;
  std::unique_ptr<HeldProcess> child_;
  int port_ = 0;
  std::string empty_;
};

}  // namespace mo::testing
