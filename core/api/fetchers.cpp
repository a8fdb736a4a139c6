/*
 * Builds the path and query of each paper and project read and passes them to api_get_json with
 * the reader for the reply's record. The project and evidence lists run through collect_pages,
 * while fetch_project loops by itself because its papers sit inside a record whose other fields
 * come from the first page. Both loops follow the cursor of the latest reply, ask leads_on whether
 * to go on, and hand back a failing page's error at once.
 */
#include "core/api/fetchers.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace mo::api {

namespace {

std::string project_path(int64_t project_id) { return fmt::format("/projects/{}", project_id); }

// Whether a page's cursor leads anywhere new: a missing one ends the list,
// and so does one equal to the cursor just sent (the service is stuck).
bool leads_on(const std::optional<std::string>& next, const std::optional<std::string>& sent) {
  // After sending "a", a reply with "b" goes on and one with "a" stops. The first request sends no
  // cursor, so whatever cursor it brings back counts as new.
  return next && !(sent && *next == *sent);
}

// The paging rule of the lists: at most kPageCap requests, each page's items
// appended in reply order, stop on an absent or repeated cursor.
template <class Page, class Item, class ReadFn>
Result<std::vector<Item>, ApiError> collect_pages(ApiClient& client, const std::string& path,
                                                  const Query& filter, ReadFn read,
                                                  std::vector<Item> Page::*items,
                                                  std::stop_token stop) {
  std::vector<Item> out;
  std::optional<std::string> cursor;
  for (int requests = 0; requests < kPageCap; ++requests) {
    Query query{{"limit", std::to_string(kPageSize)}};
    // The filter goes out again with each page, next to the cursor, so that later pages are asked
    // for under the same conditions as the first.
    query.insert(query.end(), filter.begin(), filter.end());
    if (cursor) query.emplace_back("cursor", *cursor);
    MO_TRY_ASSIGN(Page page, api_get_json<Page>(client, path, query, read, stop));
    auto& got = page.*items;
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    // The comparison needs the cursor that was just sent, so it comes before the next line
    // replaces it. The items are already appended, so those of the last page are kept too.
    if (!leads_on(page.next_cursor, cursor)) break;
    cursor = std::move(page.next_cursor);
  }
  return out;
}

}  // namespace

Result<ProjectDetail, ApiError> fetch_project_page(ApiClient& client, int64_t project_id,
                                                   int64_t limit,
                                                   const std::optional<std::string>& cursor,
                                                   std::stop_token stop) {
  Query query{{"limit", std::to_string(limit)}};
  if (cursor) query.emplace_back("cursor", *cursor);
  return api_get_json<ProjectDetail>(client, project_path(project_id), query, read_project_detail,
                                     stop);
}

Result<ProjectDetail, ApiError> fetch_project(ApiClient& client, int64_t project_id,
                                              std::stop_token stop) {
  MO_TRY_ASSIGN(ProjectDetail result,
                fetch_project_page(client, project_id, kPageSize, std::nullopt, stop));
  // Takes the cursor out of the record that will be returned: the merged project must not point at
  // a page that is already part of it.
  std::optional<std::string> cursor = std::exchange(result.next_cursor, std::nullopt);
  for (int requests = 0; requests < kPageCap && cursor; ++requests) {
    MO_TRY_ASSIGN(ProjectDetail page, fetch_project_page(client, project_id, kPageSize, cursor, stop));
    result.papers.insert(result.papers.end(), std::make_move_iterator(page.papers.begin()),
                         std::make_move_iterator(page.papers.end()));
    // An absent or repeated cursor empties `cursor`, which ends the loop through its condition;
    // leaving the old one in place would request the same page again until the cap.
    if (leads_on(page.next_cursor, cursor))
      cursor = std::move(page.next_cursor);
    else
      cursor.reset();
  }
  return result;
}

Result<std::vector<ProjectSummary>, ApiError> list_projects(ApiClient& client,
                                                            std::stop_token stop) {
  return collect_pages<ProjectList>(client, "/projects/", {}, read_project_list,
                                    &ProjectList::projects, stop);
}

Result<std::vector<EvidenceItem>, ApiError> fetch_evidence(ApiClient& client, int64_t project_id,
                                                           std::optional<int64_t> paper_id,
                                                           std::stop_token stop) {
  Query filter;
  if (paper_id) filter.emplace_back("paper_id", std::to_string(*paper_id));
  return collect_pages<EvidencePage>(client, fmt::format("/projects/{}/evidence", project_id),
                                     filter, read_evidence_page, &EvidencePage::items, stop);
}

Result<DownloadLink, ApiError> get_download_link(ApiClient& client, int64_t paper_id,
                                                 std::string_view format, std::stop_token stop) {
  return api_get_json<DownloadLink>(client, fmt::format("/papers/{}/download", paper_id),
                                    {{"format", std::string(format)}}, read_download_link, stop);
}

Result<TranscriptPage, ApiError> fetch_transcript_page(ApiClient& client, int64_t paper_id,
                                                       int64_t offset, int64_t limit,
                                                       std::stop_token stop) {
  // One request per call: offset and limit go out as given, and moving the window on is the
  // caller's part.
  return api_get_json<TranscriptPage>(
      client, fmt::format("/papers/{}/transcript", paper_id),
      {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}},
      read_transcript_page, stop);
}

Result<Paper, ApiError> fetch_paper(ApiClient& client, int64_t paper_id, std::stop_token stop) {
  return api_get_json<Paper>(client, fmt::format("/papers/{}", paper_id), {}, read_paper, stop);
}

}  // namespace mo::api
