// One request to the mock service as its stateful parts see it, whatever
// server received it: method, raw path and query, headers, the body's bytes,
// and the parts of a multipart/form-data body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mo::mock {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
  bool operator==(const FormPart&) const = default;
};

struct MockRequest {
  std::string method;
  std::string path;   // as sent, not decoded, without the query
  std::string query;  // the raw text after the first "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;   // the bytes as sent
  // Set by servers that parse forms themselves; when absent, form() parses
  // `body` by the Content-Type header's boundary.
  std::optional<std::vector<FormPart>> parts;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The decoded value of the first query pair named `name`.
  std::optional<std::string> param(std::string_view name) const;
  // An "Authorization: Bearer …" header is present (the token is not examined).
  bool has_bearer() const;
  // The multipart/form-data parts in the order sent; empty for any other body.
  std::vector<FormPart> form() const;
};

// Reads the request line and headers of `head` (up to, not including, the
// blank line). None when the request line has no method and target.
std::optional<MockRequest> parse_request_head(std::string_view head);

// The parts of a multipart/form-data `body` cut at `boundary`; empty when
// the body does not follow the form's layout.
std::vector<FormPart> parse_form_parts(std::string_view body, std::string_view boundary);

}  // namespace mo::mock
