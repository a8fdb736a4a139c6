// The mock service API: fixed, stateless replies to the calls a smoke run
// makes through the program's real service client (account, one project with
// its export and evidence, one paper with transcript, insights, references,
// citations and a figure, and project creation). Reached through the mock site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/mock/socket.h"

namespace mo::mock {

struct MockResponse {
  std::string body;
  std::string content_type;
  uint16_t status = 200;
  bool operator==(const MockResponse&) const = default;
};

// The mock paper's transcript: nine lines, 136 ASCII characters.
std::string_view mock_transcript_text();
// A 70-byte PNG of one opaque red pixel (1 by 1, 8-bit RGBA).
std::string_view mock_figure_png();
// The project's BibTeX export: three lines, 67 bytes.
std::string_view mock_export_text();

// The reply to one request: 401 without a bearer header, project creation for
// a POST to "/api/projects", the fixed routes for every other method, and a
// plain-text 404 for anything else.
MockResponse answer_mock_api_request(std::string_view request, std::string_view path,
                                     std::string_view query);

// The fixed GET routes. Nothing when the path does not start with "/api";
// otherwise always a reply (404 {"detail":"Not found"} for unknown routes).
std::optional<MockResponse> route_mock_api(std::string_view path, std::string_view query);

// POST /api/projects: 422 for an empty name, 409 for "Taken", else the
// created project with id 99. Nothing is remembered.
MockResponse create_mock_project(std::string_view body);

// The mock paper record.
json::SortedJson mock_paper_json();

// The segments of the part of `path` after "/api", leading and trailing "/"
// removed, split at every "/" (empty segments kept).
std::vector<std::string_view> mock_api_segments(std::string_view path);

// A transcript window of `transcript` from the query's "offset" (0 when
// absent or not a number) to the end, with "next_offset" null.
MockResponse mock_transcript_reply(std::string_view transcript, std::string_view query);

// Compact JSON (keys in byte order) with the type "application/json".
MockResponse json_response(uint16_t status, const json::SortedJson& value);
// JSON text already written, with the type "application/json".
MockResponse json_text_response(uint16_t status, std::string body);

// The raw value of the first "offset" pair of a query (not decoded).
std::optional<std::string_view> mock_query_offset(std::string_view query);

// The text from character `index` (Unicode scalar values) to the end; empty
// when the text is shorter.
std::string skip_chars(std::string_view text, size_t index);

// Writes the status line, Content-Type, Content-Length and
// "Connection: close" head, then the whole body.
Result<Unit, IoError> write_mock_response(int fd, const MockResponse& response);

}  // namespace mo::mock
