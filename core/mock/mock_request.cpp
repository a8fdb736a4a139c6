/*
 * Turns the text of an HTTP request into a MockRequest and takes multipart form bodies apart.
 * parse_request_head fills the method, path, query and headers but leaves the body to its caller,
 * who must set it before form() is used on a request without ready parts. form() then finds the
 * boundary in the Content-Type header and lets parse_form_parts cut the body there.
 */
#include "core/mock/mock_request.h"

#include "core/base/form.h"
#include "core/base/text.h"
#include "core/mock/mock_config.h"
#include "core/mock/request_text.h"

namespace mo::mock {

namespace {

constexpr std::string_view kSpace = " \t";

// The value of `key` in a header's parameters (`key="value"` or `key=value`),
// read after the first ";".
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
  // Each round drops everything up to the next ";" and compares the name before the first "=". For
  // `form-data; name="a"; filename="b.pdf"` and the key "filename", the first round meets "name"
  // and the second returns b.pdf. A quoted value without its closing quote runs to the end.
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    value.remove_prefix(at + 1);
    std::string_view rest = trim_whitespace(value);
    size_t eq = rest.find('=');
    if (eq != std::string_view::npos && text::iequals_ascii(trim_whitespace(rest.substr(0, eq)), key)) {
      std::string_view v = rest.substr(eq + 1);
      if (v.starts_with('"')) {
        size_t close = v.find('"', 1);
        return std::string(v.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      }
      return std::string(trim_whitespace(v.substr(0, v.find(';'))));
    }
    at = value.find(';');
  }
  return std::nullopt;
}

}  // namespace

// The view points into this request's own header list, so it must not outlive the request or a
// change to that list.
std::optional<std::string_view> MockRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::iequals_ascii(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::string> MockRequest::param(std::string_view name) const {
  return text::form_value(query, name);
}

// Looks at every Authorization header, not just the first as header() would.
bool MockRequest::has_bearer() const {
  for (const auto& [key, value] : headers)
    if (text::iequals_ascii(key, "authorization") && value.starts_with(mock_bearer_prefix)) return true;
  return false;
}

std::vector<FormPart> MockRequest::form() const {
  // Parts set by a server win even when the list is empty; the body is not parsed then.
  if (parts) return *parts;
  auto type = header("content-type");
  if (!type || !text::starts_with_ci(trim_whitespace(*type), "multipart/form-data")) return {};
  auto boundary = header_parameter(*type, "boundary");
  if (!boundary || boundary->empty()) return {};
  return parse_form_parts(body, *boundary);
}

std::optional<MockRequest> parse_request_head(std::string_view head) {
  std::vector<std::string_view> lines = request_lines(head);
  if (lines.empty()) return std::nullopt;
  std::vector<std::string_view> words = text::split_any(lines.front(), kSpace);
  // Runs of blanks leave empty words, which would otherwise be taken for the method or target.
  std::erase_if(words, [](std::string_view w) { return w.empty(); });
  if (words.size() < 2) return std::nullopt;
  MockRequest request;
  request.method = std::string(words[0]);
  std::string_view target = words[1];
  size_t question = target.find('?');
  // "GET /a?x=1 HTTP/1.1" gives the path "/a" and the query "x=1". Without a "?" the cut length is
  // npos, so the path is the whole target.
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon separates, so a value such as "localhost:8080" keeps its port. Lines
    // without a colon are skipped.
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim_whitespace(lines[i].substr(0, colon))),
                                 std::string(trim_whitespace(lines[i].substr(colon + 1))));
  }
  return request;
}

std::vector<FormPart> parse_form_parts(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<FormPart> parts;
  size_t at = body.find(delimiter);
  // The body has to open with the delimiter; text in front of it is not accepted.
  if (at != 0) return {};
  for (;;) {
    // At the top of each round `at` stands on a delimiter. After it, "--" ends the form and a line
    // break opens another part; anything else discards the parts read so far too, so a caller sees
    // a whole form or none.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(at, 2) != "\r\n") return {};
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return {};
    FormPart part;
    for (std::string_view line : request_lines(body.substr(at, head_end - at))) {
      if (auto disposition = header_line_value(line, "content-disposition")) {
        part.name = header_parameter(*disposition, "name").value_or("");
        // A part without a file name and one with an empty name both end up with an empty string
        // here.
        part.filename = header_parameter(*disposition, "filename").value_or("");
      } else if (auto type = header_line_value(line, "content-type")) {
        part.content_type = std::string(*type);
      }
    }
    size_t content = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content. Searching
    // for both together keeps line breaks within the content, and `next + 2` below puts `at` back
    // on the dashes.
    size_t next = body.find("\r\n" + delimiter, content);
    if (next == std::string_view::npos) return {};
    part.content = std::string(body.substr(content, next - content));
    parts.push_back(std::move(part));
    at = next + 2;
  }
}

}  // namespace mo::mock
