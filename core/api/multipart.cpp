/*
 * Builds an upload body in memory, along with the boundary and Content-Type that go with it. The
 * boundary is drawn first, against the same fields and content that are then sent, and the same
 * string must go to both the header and the body, or the receiver cannot find the parts.
 */
#include "core/api/multipart.h"

#include "core/base/crypto.h"
#include "core/base/text.h"

namespace mo::api {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool holds_delimiter(std::string_view haystack, std::string_view delimiter) {
  return haystack.find(delimiter) != std::string_view::npos;
}

}  // namespace

std::string new_multipart_boundary(const FormFields& fields, std::string_view content) {
  for (;;) {
    std::string boundary = "moboundary" + crypto::random_hex(8);
    const std::string delimiter = "--" + boundary;
    // The search leaves out the line break that precedes a real delimiter, so it also rejects
    // harmless matches in the middle of a line.
    bool clash = holds_delimiter(content, delimiter);
    for (const auto& [name, value] : fields) clash = clash || holds_delimiter(value, delimiter);
    if (!clash) return boundary;
  }
}

std::string multipart_content_type(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string multipart_escape(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // Dropping CR and LF keeps a name from ending its header line early.
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < valid.size()) {
      const auto next = static_cast<unsigned char>(valid[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(c == '"' || c == '\\' ? '_' : static_cast<char>(c));
  }
  return out;
}

std::string build_multipart_body(std::string_view boundary, const FormFields& fields,
                                 std::string_view file_name, std::string_view content) {
  std::string body;
  body.reserve(content.size() + 1024);
  auto delimiter = [&] {
    body.append("--").append(boundary).append(kCrLf);
  };
  for (const auto& [name, value] : fields) {
    delimiter();
    body.append("Content-Disposition: form-data; name=\"")
        .append(multipart_escape(name))
        .append("\"")
        .append(kCrLf);
    body.append(kCrLf);
    // The line break after the value belongs to the next delimiter, not to the value.
    body.append(value).append(kCrLf);
  }
  delimiter();
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(multipart_escape(file_name))
      .append("\"")
      .append(kCrLf);
  body.append("Content-Type: application/octet-stream").append(kCrLf);
  body.append(kCrLf);
  body.append(content);
  body.append(kCrLf).append("--").append(boundary).append("--").append(kCrLf);
  return body;
}

}  // namespace mo::api
