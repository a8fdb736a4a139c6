// Imports into projects: the reply records of the import requests and of the
// account's import list, the account's allowance, and the two read calls
// (a paper by its arXiv id, the account's imports).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.h"
#include "core/api/errors.h"
#include "core/api/records.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace mo::api {

// The account's import allowance. Its counts are plain numbers: null is a
// type error, absent is 0.
struct Allowance {
  int64_t limit = 0;              // imports allowed in the window
  int64_t used = 0;               // imports used in the window
  int64_t remaining = 0;          // imports left
  int64_t in_progress = 0;        // imports still being prepared
  int64_t in_progress_limit = 0;  // how many may be in preparation at once
  std::optional<std::string> oldest_drops_out_at;  // the service's time text
  bool operator==(const Allowance&) const = default;
};

// One identifier of a posted import batch, as the service considered it.
struct ImportItem {
  std::string identifier;
  std::string status;
  std::optional<int64_t> paper_id;
  std::optional<std::string> title;
  std::optional<std::string> error;
  bool counted = false;  // counted against the allowance
  bool operator==(const ImportItem&) const = default;
};

// The answer to posting identifiers to "/projects/{}/imports".
struct ImportsReply {
  std::vector<ImportItem> imports;
  std::vector<std::string> skipped;
  Allowance allowance;  // all empty when the reply has none
  bool operator==(const ImportsReply&) const = default;
};

// The body of a refused import batch (429). Unlike Allowance its counts are
// optional: null or absent gives none.
struct Quota {
  std::string detail;
  std::optional<int64_t> limit;
  std::optional<int64_t> used;
  std::optional<int64_t> remaining;
  std::optional<int64_t> requested;
  std::optional<std::string> oldest_drops_out_at;
  bool operator==(const Quota&) const = default;
};

struct ImportStatusItem {
  int64_t import_id = 0;
  std::optional<int64_t> project_id;
  std::string status;
  std::string identifier;
  std::optional<int64_t> paper_id;
  std::optional<std::string> title;
  std::optional<std::string> error;
  bool counted = false;
  std::string created_at;  // the service's time text
  bool operator==(const ImportStatusItem&) const = default;
};

// The state of the account's imports ("/papers/imports").
struct ImportStatusReply {
  std::vector<ImportStatusItem> imports;
  Allowance allowance;  // all empty when the reply has none
  bool operator==(const ImportStatusReply&) const = default;
};

// The import states the sync engine compares; any other text passes through.
inline constexpr std::string_view kImportQueued = "queued";
inline constexpr std::string_view kImportConverted = "converted";
inline constexpr std::string_view kImportChunked = "chunked";
inline constexpr std::string_view kImportFailed = "failed";

// Readers at the reader's place: an object (unknown keys skipped) or an
// array of the field values in declaration order.
json::JResult<Allowance> read_allowance(json::Reader& r);
json::JResult<ImportItem> read_import_item(json::Reader& r);
json::JResult<ImportsReply> read_imports_reply(json::Reader& r);
json::JResult<Quota> read_quota(json::Reader& r);
json::JResult<ImportStatusItem> read_import_status_item(json::Reader& r);
json::JResult<ImportStatusReply> read_import_status_reply(json::Reader& r);

// Whole-text readers: one value, then only whitespace.
json::JResult<ImportsReply> deserialize_imports_reply(std::string_view text);
json::JResult<ImportStatusReply> deserialize_import_status_reply(std::string_view text);

// A 200 reply of an import batch; a body that does not read gives
// Unexpected with `path` (the request's path) and the reader's text.
Result<ImportsReply, ApiError> parse_imports_reply(std::string_view body, std::string_view path);
// A 429 reply of an import batch; the caller decides what a bad body means.
json::JResult<Quota> parse_quota(std::string_view body);

// "/papers/arxiv/{id}" with each '/'-separated part of the id
// percent-encoded (A-Z a-z 0-9 - . _ ~ kept) and the '/'s kept. An id with
// an empty, "." or ".." part names no paper and would let the signed-in
// request resolve to another API path, so it is refused as NotFound with the
// path it would have had.
Result<std::string, ApiError> arxiv_paper_path(std::string_view arxiv_id);

// The service's paper for an arXiv id ("2301.00001", "hep-th/9901001").
// 404 gives NotFound, another non-2xx Http, an unreadable body Unexpected.
Result<Paper, ApiError> get_paper_by_arxiv_id(ApiClient& client, std::string_view arxiv_id,
                                              std::stop_token stop = {});

// The account's imports and allowance ("/papers/imports").
Result<ImportStatusReply, ApiError> get_import_status(ApiClient& client, std::stop_token stop = {});

}  // namespace mo::api
