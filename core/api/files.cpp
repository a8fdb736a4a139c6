/*
 * Reads the JSON of the files replies and turns a refused reply into a FilesError. Each record has
 * a table of field specs that read_record works through, and the deserialize functions wrap those
 * readers for a whole text. list_project_files joins the two halves: it sends one request per
 * page, maps a non-2xx status with files_error_from_status, parses the rest and gathers the files.
 * The finished list is accepted only if it reached its last page and agrees with the stated total,
 * if there is one.
 */
#include "core/api/files.h"

#include <array>

#include <fmt/format.h>

#include "core/api/record_reading.h"

namespace mo::api {

using detail::FieldSpec;
using detail::read_list;
using detail::read_record;
using detail::read_whole;
using json::JResult;
using json::Reader;

namespace {

// Form fields: an object of strings only; a repeated key keeps its last value.
JResult<Unit> read_text_map(Reader& r, std::map<std::string, std::string>& out) {
  MO_TRY(r.begin_object("a map"));
  // A second read into the same map starts empty, so it replaces the earlier fields instead of
  // mixing with them.
  out.clear();
  for (;;) {
    MO_TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    MO_TRY_ASSIGN(std::string value, r.read_string());
    out.insert_or_assign(std::move(*key), std::move(value));
  }
  return Unit{};
}

// The rows keep the order of the struct's members, which the array form of a record depends on; a
// new member needs its row at the same place.
const std::array<FieldSpec<RemoteFile>, 3> kRemoteFileFields = {
    MO_RECORD_FIELD(RemoteFile, path),
    MO_RECORD_FIELD(RemoteFile, size),
    MO_RECORD_FIELD(RemoteFile, last_modified),
};

const std::array<FieldSpec<FilesPage>, 9> kFilesPageFields = {
    MO_RECORD_LIST(FilesPage, files, read_remote_file),
    MO_RECORD_FIELD(FilesPage, total),
    MO_RECORD_FIELD(FilesPage, is_member),
    MO_RECORD_FIELD(FilesPage, enabled),
    MO_RECORD_FIELD(FilesPage, max_bytes),
    MO_RECORD_FIELD(FilesPage, max_files),
    MO_RECORD_FIELD(FilesPage, max_file_bytes),
    MO_RECORD_FIELD(FilesPage, used_bytes),
    MO_RECORD_FIELD(FilesPage, next_cursor),
};

const std::array<FieldSpec<FileUpload>, 4> kFileUploadFields = {
    MO_RECORD_FIELD(FileUpload, url),
    FieldSpec<FileUpload>{"fields",
                          [](Reader& r, FileUpload& t) { return read_text_map(r, t.fields); }},
    MO_RECORD_FIELD(FileUpload, path),
    MO_RECORD_FIELD(FileUpload, expires_in),
};

// Url's one field is required, so the reader notes whether it came.
struct UrlDraft {
  Url value;
  bool has_url = false;
};

const std::array<FieldSpec<UrlDraft>, 1> kUrlFields = {
    FieldSpec<UrlDraft>{"url",
                        [](Reader& r, UrlDraft& t) -> JResult<Unit> {
                          MO_TRY_ASSIGN(t.value.url, r.read_string());
                          // Set only once the string was read, whatever it holds: an empty url
                          // still counts as present, a missing key does not.
                          t.has_url = true;
                          return Unit{};
                        }},
};

}  // namespace

FilesError FilesError::over_limit(std::string detail) {
  FilesError e(Kind::OverLimit);
  e.detail = std::move(detail);
  return e;
}

FilesError FilesError::refused(uint16_t status, std::string detail) {
  FilesError e(Kind::Refused);
  e.status = status;
  e.detail = std::move(detail);
  return e;
}

std::string FilesError::display() const {
  switch (kind) {
    case Kind::Api:
      return api.display();
    case Kind::NotInThisEnvironment:
      return "project files are not available in this environment";
    case Kind::NotInPlan:
      return "project files are not included in this plan";
    case Kind::OverLimit:
      return "over a limit: " + detail;
    case Kind::Refused:
      return fmt::format("refused (HTTP {}): {}", status, detail);
    case Kind::FileNotFound:
      return "file not found";
    case Kind::ListChanged:
      return "the project's file list changed while it was being read";
    case Kind::ListIncomplete:
      return "the project's files could not be listed in full; they will be checked again at the next sync";
  }
  return {};
}

std::string display_files_error(const FilesError& e) { return e.display(); }

FilesError files_error_from_status(uint16_t status, std::string_view body) {
  std::string detail = error_detail_from_body(body);
  switch (status) {
    case 403:
      return FilesError::not_in_plan();
    case 404:
      return FilesError::file_not_found();
    case 413:
      return FilesError::over_limit(std::move(detail));
    case 503:
      // The service answers 503 where Files is switched off for the whole
      // environment; a 503 that says something else is an outage.
      if (detail.empty() || detail.find("available") != std::string::npos) {
        // A 503 with the detail "files are not available" ends here; one saying "overloaded" falls
        // through to the API error below.
        return FilesError::not_in_this_environment();
      }
      // Becomes a FilesError of kind Api through the implicit constructor; the path is fixed
      // because this function is not told which request failed.
      return ApiError::http(503, "/files");
    default:
      return FilesError::refused(status, std::move(detail));
  }
}

JResult<RemoteFile> read_remote_file(Reader& r) {
  return read_record(r, "struct RemoteFile", kRemoteFileFields);
}

JResult<FilesPage> read_files_page(Reader& r) {
  return read_record(r, "struct FilesPage", kFilesPageFields);
}

JResult<FileUpload> read_file_upload(Reader& r) {
  return read_record(r, "struct FileUpload", kFileUploadFields);
}

JResult<Url> read_url(Reader& r) {
  // Reading into a draft keeps the has_url flag, which the plain Url has no place for.
  MO_TRY_ASSIGN(UrlDraft draft, read_record(r, "struct Url", kUrlFields));
  if (!draft.has_url) return fail(r.error_here("missing field `url`"));
  return std::move(draft.value);
}

JResult<FilesPage> deserialize_files_page(std::string_view text) {
  return read_whole(text, read_files_page);
}

JResult<FileUpload> deserialize_file_upload(std::string_view text) {
  return read_whole(text, read_file_upload);
}

JResult<Url> deserialize_url(std::string_view text) { return read_whole(text, read_url); }

Result<FilesPage, FilesError> list_project_files(ApiClient& client, int64_t project_id,
                                                 std::stop_token stop) {
  const std::string path = fmt::format("/projects/{}/files", project_id);
  for (int attempt = 0; attempt < kFilesListAttempts; ++attempt) {
    // Fresh for each attempt, like the cursor: files kept from a listing that did not add up would
    // be counted twice.
    FilesPage result;
    std::optional<std::string> cursor;
    bool complete = false;
    for (int pages = 0; pages < kFilesPageCap; ++pages) {
      ApiRequest req;
      req.method = HttpMethod::Get;
      req.path = path;
      req.query = {{"limit", std::to_string(kFilesPageSize)}};
      if (cursor) req.query.emplace_back("cursor", *cursor);
      req.max_body_bytes = kFilesListMaxBody;
      req.retry_on_429 = true;
      req.retry_on_503 = false;  // a 503 here usually means Files is off: say so at once
      MO_TRY_ASSIGN(ApiResponse resp, api_send(client, req, stop));
      if (resp.status < 200 || resp.status > 299) {
        return fail(files_error_from_status(resp.status, resp.body));
      }
      auto page = deserialize_files_page(resp.body);
      if (!page) return fail(FilesError(ApiError::unexpected(path, page.error().display())));

      for (RemoteFile& f : page->files) result.files.push_back(std::move(f));
      // The total and limits of the latest page replace the earlier ones, so the check after the
      // loop uses the last page's total; if that page states none, the list is accepted without a
      // count.
      result.total = page->total;
      result.is_member = page->is_member;
      result.enabled = page->enabled;
      result.max_bytes = page->max_bytes;
      result.max_files = page->max_files;
      result.max_file_bytes = page->max_file_bytes;
      result.used_bytes = page->used_bytes;

      if (!page->next_cursor) {
        // Only a page without a cursor proves the end. Leaving the loop by the cap, after 200
        // pages of 100 or 20,000 files, or by a repeated cursor leaves this false.
        complete = true;
        break;
      }
      // A cursor handed back unchanged would page forever, and what lies
      // past it was never seen.
      if (page->next_cursor == cursor) break;
      cursor = std::move(page->next_cursor);
    }
    // Whatever the cut left out would read as deleted on the service.
    if (!complete) return fail(FilesError::list_incomplete());
    // With a total of 150 and pages of 100 and 49 files, 149 differs from 150 and the next attempt
    // starts at the first page.
    const bool changed =
        result.total && *result.total != static_cast<int64_t>(result.files.size());
    if (!changed) return result;
  }
  // Reached after three complete listings that all missed their total; the other failures return
  // from inside the loop.
  return fail(FilesError::list_changed());
}

}  // namespace mo::api
