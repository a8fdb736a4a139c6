/*
 * Serves fixed API replies about one project and one paper to a raw HTTP request, and writes a
 * reply to a descriptor. A request passes the bearer check first, then splits by method: a POST
 * can only create a project, while the rest go to a router that compares path segments with known
 * routes. Nothing is stored between requests, so a created project doesn't show up in later
 * listings. Replies own their text, whereas the path and query helpers return views that live only
 * as long as the text they were given.
 */
#include "core/mock/mock_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "core/base/text.h"
#include "core/mock/mock_config.h"
#include "core/mock/request_text.h"

namespace mo::mock {

namespace {

using json::SortedJson;

// Routes compare these as text, while the JSON replies write the same ids as the numbers 7 and 1;
// a change must be made in both places.
constexpr std::string_view kProjectId = "7";
constexpr std::string_view kPaperId = "1";
constexpr std::string_view kProjectName = mock_project_name;
constexpr std::string_view kTimeStamp = mock_time_stamp;
constexpr std::string_view kPaperTitle = "Mock paper on Rayleigh scattering";

constexpr std::string_view kTranscript =
    "# Mock paper on Rayleigh scattering\n"
    "\n"
    "Why the sky is blue, in one paragraph.\n"
    "\n"
    "## Method\n"
    "\n"
    "We count photons.\n"
    "\n"
    "![Figure 1](images/fig1.png)\n";
// Pins the byte length at build time, so an edit to the text can't silently shift the offsets and
// character totals served from it.
static_assert(kTranscript.size() == 136);

constexpr std::string_view kExport =
    "@article{mock2023,\n"
    "  title = {Mock paper on Rayleigh scattering}\n"
    "}\n";
static_assert(kExport.size() == 67);

// Signature, IHDR (1x1, depth 8, RGBA), IDAT holding the zlib stream of the
// one filtered row (filter 0, then 255 0 0 255), IEND; CRCs included.
constexpr std::array<unsigned char, 70> kFigurePng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x56, 0xc7,
    0x2f, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

MockResponse not_found_json() { return json_response(404, SortedJson{{"detail", "Not found"}}); }

// Copies both views into owned strings, so the reply may outlive the arguments.
MockResponse plain(uint16_t status, std::string_view content_type, std::string_view body) {
  return MockResponse{std::string(body), std::string(content_type), status};
}

// The part of the path after "/api" without leading or trailing slashes.
std::string_view api_rest(std::string_view path) {
  // Drops the first four characters without looking at them, so callers must have established the
  // "/api" prefix where it matters. "/api/papers/1/" becomes "papers/1", and both "/api" and a
  // shorter path become empty.
  std::string_view rest = path.size() >= 4 ? path.substr(4) : std::string_view{};
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

// Every "/" splits, so "a//b" keeps an empty segment and "" is one empty segment.
std::vector<std::string_view> split_segments(std::string_view rest) {
  // The segments are views into the argument and must not outlive it. For "papers/1" the first
  // pass pushes "papers" and removes 7 characters; the second finds no slash, pushes "1" and
  // stops.
  std::vector<std::string_view> segments;
  for (;;) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// One authorization line with the expected prefix is enough; what follows the prefix isn't
// compared with anything.
bool has_bearer_header(std::string_view request) {
  for (std::string_view line : request_lines(request)) {
    auto value = header_line_value(line, "authorization");
    if (value && value->starts_with(mock_bearer_prefix)) return true;
  }
  return false;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    // Other statuses, such as the 409 and 422 of project creation, share this placeholder; the
    // number is what tells them apart.
    default: return "Status";
  }
}

}  // namespace

MockResponse mock_transcript_reply(std::string_view transcript, std::string_view query) {
  uint64_t offset = 0;
  // A missing, malformed or out-of-range offset counts as 0, so the reply then holds the whole
  // transcript instead of an error.
  if (auto raw = mock_query_offset(query)) offset = text::parse_u64_strict(*raw).value_or(0);
  // The offset and the total are both in characters, not bytes, and the total covers the full
  // transcript whatever was skipped. The next offset is null because the remainder is sent in one
  // piece: offset 2 drops "# " and returns everything from "Mock paper".
  return json_response(200, SortedJson{{"markdown", skip_chars(transcript, offset)},
                                       {"next_offset", nullptr},
                                       {"offset", offset},
                                       {"status", "succeeded"},
                                       {"total_chars", text::utf8_char_count(transcript)}});
}

std::vector<std::string_view> mock_api_segments(std::string_view path) {
  return split_segments(api_rest(path));
}

std::string_view mock_transcript_text() { return kTranscript; }

std::string_view mock_figure_png() {
  // The size is passed explicitly because the image contains zero bytes, at which a plain C string
  // would end. The view points at static data and stays valid.
  return {reinterpret_cast<const char*>(kFigurePng.data()), kFigurePng.size()};
}

std::string_view mock_export_text() { return kExport; }

SortedJson mock_paper_json() {
  return SortedJson{{"abstract", "Why the sky is blue."},
                    {"arxiv_id", "2301.00001"},
                    {"authors", "A. Author, B. Author"},
                    {"categories", "physics.optics"},
                    {"citation_count", 3},
                    {"created_at", kTimeStamp},
                    {"id", 1},
                    {"source", "arxiv"},
                    {"title", kPaperTitle}};
}

MockResponse json_response(uint16_t status, const SortedJson& value) {
  // For a body that is already serialized, use json_text_response; passing text here would turn it
  // into a quoted JSON string.
  return json_text_response(status, json::to_compact(value));
}

MockResponse json_text_response(uint16_t status, std::string body) {
  return MockResponse{std::move(body), "application/json", status};
}

// Returns the first pair named exactly "offset", undecoded. In "limit=5&offset=20" the first pair
// doesn't match, 8 characters are removed, and the second gives "20". "offset=" gives an empty
// value, while "offset" without "=" is passed over.
std::optional<std::string_view> mock_query_offset(std::string_view query) {
  for (;;) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "offset") return pair.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string skip_chars(std::string_view text, size_t index) {
  // The character index is turned into a byte count before cutting, so a multi-byte character
  // isn't split.
  return std::string(text.substr(text::utf8_prefix_bytes(text, index)));
}

MockResponse create_mock_project(std::string_view body) {
  std::string name;
  // With exceptions off, a malformed body becomes a discarded value that isn't an object. The name
  // then stays empty, and the request ends in the same 422 as a blank, missing or non-string name.
  SortedJson value = SortedJson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_object()) {
    auto it = value.find("name");
    if (it != value.end() && it->is_string()) name = it->get<std::string>();
  }
  std::string trimmed(trim_whitespace(name));
  if (trimmed.empty())
    return json_response(
        422, SortedJson{{"detail", SortedJson::array({SortedJson{{"msg", "name must not be empty"}}})}});
  // This name, matched by case and after trimming, is the way to get a conflict reply; " Taken "
  // triggers it, "taken" doesn't.
  if (trimmed == "Taken")
    return json_response(409, SortedJson{{"detail", "A project with that name exists"}});
  // The id is the same for each created project, and the name is returned trimmed.
  return json_response(200, SortedJson{{"created_at", kTimeStamp},
                                       {"description", nullptr},
                                       {"id", 99},
                                       {"name", trimmed},
                                       {"paper_count", 0}});
}

// Gives none only for a path outside "/api"; an unknown path inside it gets the JSON 404 at the
// end. That difference lets the caller answer foreign paths in its own way.
std::optional<MockResponse> route_mock_api(std::string_view path, std::string_view query) {
  if (!path.starts_with("/api")) return std::nullopt;
  const std::vector<std::string_view> s = mock_api_segments(path);
  auto is = [&s](std::initializer_list<std::string_view> want) {
    // Comparing with both end iterators also compares the lengths, so "projects/7/export" doesn't
    // match {"projects", "7"} and the order of the checks below doesn't matter.
    return std::equal(s.begin(), s.end(), want.begin(), want.end());
  };

  if (is({"projects"})) {
    SortedJson project{{"created_at", kTimeStamp},
                       {"description", nullptr},
                       {"id", 7},
                       {"name", kProjectName},
                       {"paper_count", 1}};
    return json_response(200, SortedJson{{"next_cursor", nullptr},
                                         {"projects", SortedJson::array({project})},
                                         {"total", 1}});
  }
  if (is({"projects", kProjectId})) {
    return json_response(200, SortedJson{{"created_at", kTimeStamp},
                                         {"id", 7},
                                         {"name", kProjectName},
                                         {"next_cursor", nullptr},
                                         {"paper_count", 1},
                                         {"papers", SortedJson::array({mock_paper_json()})},
                                         {"role", "owner"}});
  }
  if (is({"papers", kPaperId})) return json_response(200, mock_paper_json());
  if (is({"auth", "me"}))
    return json_response(200,
                         SortedJson{{"id", 1}, {"mcp_request_limit", 100}, {"plan_tier", "free"}});
  if (is({"auth", "session"}))
    return json_response(
        200, SortedJson{{"assistant_turn", false}, {"member", true}, {"user_id", 1}});
  if (is({"projects", kProjectId, "export"})) return plain(200, "text/plain", kExport);
  if (is({"projects", kProjectId, "evidence"})) {
    SortedJson item{{"id", 1},
                    {"kind", "passage"},
                    {"note", "remember this"},
                    {"paper_id", 1},
                    {"paper_title", kPaperTitle},
                    {"text", "Why the sky is blue"}};
    // The per-kind counts and the total describe the single item above; keep them in step when
    // items are added.
    return json_response(200, SortedJson{{"counts", {{"passage", 1}}},
                                         {"items", SortedJson::array({item})},
                                         {"next_cursor", nullptr},
                                         {"total", 1}});
  }
  if (is({"papers", kPaperId, "transcript"})) return mock_transcript_reply(kTranscript, query);
  if (is({"papers", kPaperId, "references"}))
    return json_response(200, SortedJson{{"index_status", "ready"},
                                         {"next_cursor", nullptr},
                                         {"references", SortedJson::array()},
                                         {"source", "mock"},
                                         {"total", 0}});
  if (is({"papers", kPaperId, "citations"})) return json_response(200, SortedJson::array());
  if (is({"papers", kPaperId, "insights"}))
    return json_response(200, SortedJson{{"key_claims", SortedJson::array({"The sky is blue."})},
                                         {"methodology", "Counting photons."},
                                         {"paper_id", 1}});
  // The mock paper has no PDF, so a saved mock paper never has one either.
  if (is({"papers", kPaperId, "download"})) return not_found_json();
  if (is({"papers", kPaperId, "images", "fig1.png"}))
    return plain(200, "image/png", mock_figure_png());
  return not_found_json();
}

MockResponse answer_mock_api_request(std::string_view request, std::string_view path,
                                     std::string_view query) {
  // Checked before the path is looked at, so a request without the header gets 401 even for an
  // unknown address.
  if (!has_bearer_header(request))
    return json_response(401, SortedJson{{"detail", "Not authenticated"}});

  if (request.starts_with("POST ")) {
    // The body is what follows the first blank line, 4 being the length of the marker.
    // Content-Length isn't consulted, so the caller must hand over the complete request; without a
    // blank line the body is empty and creation answers 422.
    size_t marker = request.find("\r\n\r\n");
    std::string_view body =
        marker == std::string_view::npos ? std::string_view{} : request.substr(marker + 4);
    if (api_rest(path) == "projects") return create_mock_project(body);
    return plain(404, "text/plain", "not found");
  }
  // Methods other than POST all arrive here and are routed by path alone. The move is needed
  // because the dereferenced optional is an lvalue and would otherwise be copied.
  if (auto reply = route_mock_api(path, query)) return std::move(*reply);
  return plain(404, "text/plain", "not found");
}

Result<Unit, IoError> write_mock_response(int fd, const MockResponse& response) {
  // Content-Length is the body's size in bytes, so binary bodies such as the image are framed
  // correctly. The header announces that the connection closes, but the descriptor isn't closed
  // here; that stays with the caller.
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      response.status, reason_phrase(response.status), response.content_type,
      response.body.size());
  // A failed header write returns at once, so no body is sent without its header.
  MO_TRY(write_all(fd, head));
  return write_all(fd, response.body);
}

}  // namespace mo::mock
