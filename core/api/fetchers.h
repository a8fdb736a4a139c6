// The paper and project reads of the service API: single records, and the
// paged lists followed cursor by cursor under a fixed page cap.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.h"
#include "core/api/errors.h"
#include "core/api/project_records.h"
#include "core/api/records.h"
#include "core/base/result.h"

namespace mo::api {

// The `limit` of every paged list.
inline constexpr int64_t kPageSize = 100;
// Most requests a paged list makes (fetch_project: this many after its first
// page). A service that keeps handing out new cursors cannot keep us looping;
// reaching the cap is not an error, the rest is simply not fetched.
inline constexpr int kPageCap = 200;

// Every read is a GET through api_send_checked with the default body cap and
// both retry flags. A non-2xx reply is NotFound (404) or Http; a body that
// does not read is Unexpected with the path and the reader's error text. A
// failing page fails the whole call: nothing collected so far is returned.

// One page of a project: "/projects/{id}" with `limit` and `cursor` when given.
Result<ProjectDetail, ApiError> fetch_project_page(ApiClient& client, int64_t project_id,
                                                   int64_t limit,
                                                   const std::optional<std::string>& cursor,
                                                   std::stop_token stop = {});
// The project with the papers of all its pages; next_cursor is left empty.
Result<ProjectDetail, ApiError> fetch_project(ApiClient& client, int64_t project_id,
                                              std::stop_token stop = {});
// Every project of the account ("/projects/"), in reply order.
Result<std::vector<ProjectSummary>, ApiError> list_projects(ApiClient& client,
                                                            std::stop_token stop = {});
// The evidence items and notes of a project, or of one paper in it.
Result<std::vector<EvidenceItem>, ApiError> fetch_evidence(ApiClient& client, int64_t project_id,
                                                           std::optional<int64_t> paper_id,
                                                           std::stop_token stop = {});
// Where the paper's file of `format` ("pdf", "md") can be fetched.
Result<DownloadLink, ApiError> get_download_link(ApiClient& client, int64_t paper_id,
                                                 std::string_view format,
                                                 std::stop_token stop = {});
// One window of the paper's text.
Result<TranscriptPage, ApiError> fetch_transcript_page(ApiClient& client, int64_t paper_id,
                                                       int64_t offset, int64_t limit,
                                                       std::stop_token stop = {});
// The paper's record ("/papers/{id}").
Result<Paper, ApiError> fetch_paper(ApiClient& client, int64_t paper_id,
                                    std::stop_token stop = {});

}  // namespace mo::api
