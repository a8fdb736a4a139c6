/*
 * Turns the service's JSON about imports into records and builds the request path for a paper's
 * arXiv id. Each record has a table of field entries that read_record walks, so the parsing rules
 * sit in the tables and a reader only pairs a table with the record's name. Tables with nested
 * records call the public readers for their elements, and read_whole wraps a reader to take a
 * complete text. The request calls pass the matching reader to api_get_json.
 */
#include "core/api/imports.h"

#include <array>

#include "core/api/record_reading.h"
#include "core/base/form.h"

namespace mo::api {

using detail::FieldSpec;
using detail::read_list;
using detail::read_record;
using detail::read_whole;
using json::JResult;
using json::Reader;

namespace {

// An entry's JSON key is the member's own name, so renaming a member changes the key that is read.
// The order of entries counts as well: in the array form [100, 3] gives limit 100 and used 3,
// leaves the rest at their defaults, and a seventh value would be an error.
const std::array<FieldSpec<Allowance>, 6> kAllowanceFields = {
    MO_RECORD_FIELD(Allowance, limit),
    MO_RECORD_FIELD(Allowance, used),
    MO_RECORD_FIELD(Allowance, remaining),
    MO_RECORD_FIELD(Allowance, in_progress),
    MO_RECORD_FIELD(Allowance, in_progress_limit),
    MO_RECORD_FIELD(Allowance, oldest_drops_out_at),
};

const std::array<FieldSpec<ImportItem>, 6> kImportItemFields = {
    MO_RECORD_FIELD(ImportItem, identifier),
    MO_RECORD_FIELD(ImportItem, status),
    MO_RECORD_FIELD(ImportItem, paper_id),
    MO_RECORD_FIELD(ImportItem, title),
    MO_RECORD_FIELD(ImportItem, error),
    MO_RECORD_FIELD(ImportItem, counted),
};

// A missing key leaves its member at the default, so a reply without an allowance looks the same
// as one whose counts are all 0.
const std::array<FieldSpec<ImportsReply>, 3> kImportsReplyFields = {
    MO_RECORD_LIST(ImportsReply, imports, read_import_item),
    MO_RECORD_FIELD(ImportsReply, skipped),
    MO_RECORD_FIELD_WITH(ImportsReply, allowance, read_allowance),
};

// The optional counts select the read_field overloads that accept null, which keeps a count of 0
// distinct from one that was not given.
const std::array<FieldSpec<Quota>, 6> kQuotaFields = {
    MO_RECORD_FIELD(Quota, detail),    MO_RECORD_FIELD(Quota, limit),
    MO_RECORD_FIELD(Quota, used),      MO_RECORD_FIELD(Quota, remaining),
    MO_RECORD_FIELD(Quota, requested), MO_RECORD_FIELD(Quota, oldest_drops_out_at),
};

const std::array<FieldSpec<ImportStatusItem>, 9> kStatusItemFields = {
    MO_RECORD_FIELD(ImportStatusItem, import_id),
    MO_RECORD_FIELD(ImportStatusItem, project_id),
    MO_RECORD_FIELD(ImportStatusItem, status),
    MO_RECORD_FIELD(ImportStatusItem, identifier),
    MO_RECORD_FIELD(ImportStatusItem, paper_id),
    MO_RECORD_FIELD(ImportStatusItem, title),
    MO_RECORD_FIELD(ImportStatusItem, error),
    MO_RECORD_FIELD(ImportStatusItem, counted),
    MO_RECORD_FIELD(ImportStatusItem, created_at),
};

const std::array<FieldSpec<ImportStatusReply>, 2> kStatusReplyFields = {
    MO_RECORD_LIST(ImportStatusReply, imports, read_import_status_item),
    MO_RECORD_FIELD_WITH(ImportStatusReply, allowance, read_allowance),
};

}  // namespace

JResult<Allowance> read_allowance(Reader& r) {
  return read_record(r, "struct Allowance", kAllowanceFields);
}

JResult<ImportItem> read_import_item(Reader& r) {
  return read_record(r, "struct ImportItem", kImportItemFields);
}

JResult<ImportsReply> read_imports_reply(Reader& r) {
  return read_record(r, "struct ImportsReply", kImportsReplyFields);
}

JResult<Quota> read_quota(Reader& r) { return read_record(r, "struct Quota", kQuotaFields); }

JResult<ImportStatusItem> read_import_status_item(Reader& r) {
  return read_record(r, "struct ImportStatusItem", kStatusItemFields);
}

JResult<ImportStatusReply> read_import_status_reply(Reader& r) {
  return read_record(r, "struct ImportStatusReply", kStatusReplyFields);
}

JResult<ImportsReply> deserialize_imports_reply(std::string_view text) {
  return read_whole(text, read_imports_reply);
}

JResult<ImportStatusReply> deserialize_import_status_reply(std::string_view text) {
  return read_whole(text, read_import_status_reply);
}

Result<ImportsReply, ApiError> parse_imports_reply(std::string_view body, std::string_view path) {
  auto reply = deserialize_imports_reply(body);
  // The reader reports its own error type, so the error is turned into text here and joined with
  // the request path.
  if (!reply) return fail(ApiError::unexpected(std::string(path), reply.error().display()));
  return std::move(*reply);
}

JResult<Quota> parse_quota(std::string_view body) { return read_whole(body, read_quota); }

Result<std::string, ApiError> arxiv_paper_path(std::string_view arxiv_id) {
  std::string path = "/papers/arxiv/";
  // A refusal is only noted in the loop and acted on after it, so the error carries the whole
  // encoded path and not just the piece before the bad part.
  bool refused = false;
  size_t start = 0;
  // For "hep-th/9901001" the first pass finds the slash at 6, adds "hep-th" and '/', and sets
  // start to 7; the second finds no slash, adds "9901001" and ends. An id ending in '/' leaves
  // start at the id's length, where substr gives an empty part, so it is refused, as is an empty
  // id.
  for (;;) {
    const size_t slash = arxiv_id.find('/', start);
    const std::string_view part =
        arxiv_id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // These parts survive encoding unchanged and would be read as path
    // steps ("//", "/./", "/../") by the URL parser or the service.
    if (part.empty() || part == "." || part == "..") refused = true;
    // Encoding part by part keeps the separating slashes, while a '?', '#' or '%' inside a part is
    // escaped and cannot start a query or pass for a ready-made escape.
    path += text::percent_encode(part, text::kUrlUnreserved);
    if (slash == std::string_view::npos) break;
    path.push_back('/');
    start = slash + 1;
  }
  if (refused) return fail(ApiError::not_found(std::move(path)));
  return path;
}

Result<Paper, ApiError> get_paper_by_arxiv_id(ApiClient& client, std::string_view arxiv_id,
                                              std::stop_token stop) {
  // A refused id returns here, before a request is made.
  MO_TRY_ASSIGN(std::string path, arxiv_paper_path(arxiv_id));
  return api_get_json<Paper>(client, path, {}, read_paper, stop);
}

Result<ImportStatusReply, ApiError> get_import_status(ApiClient& client, std::stop_token stop) {
  return api_get_json<ImportStatusReply>(client, "/papers/imports", {}, read_import_status_reply,
                                         stop);
}

}  // namespace mo::api
