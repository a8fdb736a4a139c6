// The "mo-offline" scheme: figures of saved papers, read from their bundles
// and served only while one of the program's own pages is shown.
//   mo-offline://localhost/papers/{id}/figures/{name}
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mo::app {
class Core;
}

namespace mo::shell {

struct State;

inline constexpr std::string_view kOfflineScheme = "mo-offline";

struct OfflineSchemeResponse {
  int status = 200;
  // Content-Type, Content-Security-Policy "default-src 'none'",
  // X-Content-Type-Options "nosniff", Cache-Control "no-store", in that order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string& content_type() const { return headers.front().second; }
};

// A complete response with the four headers.
OfflineSchemeResponse offline_scheme_response(int status, std::string_view content_type,
                                              std::string body);

// The content type of an image file by its extension (any case): png, jpg,
// jpeg, gif, webp, svg; none for anything else.
std::optional<std::string_view> image_content_type(std::string_view file_name);

// Answers one request; never fails. 503 without State or Core, 403 while a
// remote page is shown, 400 for an address not of the form above (or a name
// that is not an image), 404 when the file is not a regular file directly
// in the paper's figures folder or is larger than the saver lets a figure be
// (nothing of it is read then), else 200 with its bytes.
OfflineSchemeResponse handle_offline_request(const State* state, const app::Core* core,
                                             std::string_view request_uri);

}  // namespace mo::shell
