// The local page server's answer to a request for one of the program's own
// pages (mo-app://localhost/…): the lookup with its fall-backs to the
// single-page application, the content type, and for HTML the content
// security policy with this response's nonces and the script hashes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/context/embedded_frontend.h"

namespace mo::shell {

inline constexpr std::string_view kAppScheme = "mo-app";
inline constexpr std::string_view kAppHost = "localhost";

struct PageResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A nonce: 8 bytes from the kernel's CSPRNG read as one unsigned 64-bit
// number.
uint64_t random_nonce();

using NonceSource = std::function<uint64_t()>;

// The response for a request path ("/library?x#y", "library", …). The query
// and fragment are dropped and a slash put in front; then the path is looked
// up as it is, with ".html", with "/index.html", and last "/index.html". A
// stored entry that does not decompress counts as absent. 404 when nothing
// is found.
PageResponse page_response(const EmbeddedFrontend& frontend, std::string_view policy,
                           std::string_view request_path, const NonceSource& nonce = random_nonce);

// The response for a whole address of the local scheme: a host other than
// "localhost", or an address that is not of the scheme, answers 404.
PageResponse app_scheme_response(const EmbeddedFrontend& frontend, std::string_view policy,
                                 std::string_view address,
                                 const NonceSource& nonce = random_nonce);

// The policy for one HTML response: each placeholder in `html` is replaced
// by its own nonce (added to style-src or script-src), then the hashes are
// added; a directive that gains sources keeps or gains 'self'. Returns the
// page and its policy.
std::pair<std::string, std::string> with_response_policy(std::string html, std::string_view policy,
                                                         const std::vector<HashSource>& hashes,
                                                         const NonceSource& nonce);

}  // namespace mo::shell
