// A project's "Files" area on the service: the file list (read whole and
// checked against its total), the upload and download URL replies, and the
// error of every files request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/client.h"
#include "core/api/errors.h"
#include "core/base/json.h"
#include "core/base/result.h"

namespace mo::api {

struct RemoteFile {
  std::string path;  // inside the project's Files area, '/'-separated
  int64_t size = 0;
  std::optional<std::string> last_modified;  // the service's time text
  bool operator==(const RemoteFile&) const = default;
};

// One page of a project's file list; also the whole list as
// list_project_files returns it (then without a cursor).
struct FilesPage {
  std::vector<RemoteFile> files;
  std::optional<int64_t> total;  // files in the whole list
  bool is_member = false;        // the signed-in user belongs to the project
  bool enabled = false;          // the project's Files area is switched on
  int64_t max_bytes = 0;
  int64_t max_files = 0;
  int64_t max_file_bytes = 0;
  int64_t used_bytes = 0;
  std::optional<std::string> next_cursor;
  bool operator==(const FilesPage&) const = default;
};

// Where and how to upload one file.
struct FileUpload {
  std::string url;                            // where the form is posted
  std::map<std::string, std::string> fields;  // sent before the file, in key order
  std::string path;                           // the path the service assigned
  int64_t expires_in = 0;                     // seconds the URL stays valid
  bool operator==(const FileUpload&) const = default;
};

// Where to download one file; `url` is required.
struct Url {
  std::string url;
  bool operator==(const Url&) const = default;
};

// Request limits of the files calls.
inline constexpr uint64_t kFilesListMaxBody = 8ull * 1024 * 1024;
inline constexpr uint64_t kFilesCallMaxBody = 1024ull * 1024;  // upload/download URL, delete
inline constexpr int64_t kFilesPageSize = 100;
inline constexpr int kFilesPageCap = 200;
inline constexpr int kFilesListAttempts = 3;

struct FilesError {
  enum class Kind {
    Api, NotInThisEnvironment, NotInPlan, OverLimit, Refused, FileNotFound, ListChanged, ListIncomplete
  };
  Kind kind = Kind::Api;
  ApiError api;         // Api
  uint16_t status = 0;  // Refused
  std::string detail;   // OverLimit, Refused

  // Any API failure of a files request.
  FilesError(ApiError e) : kind(Kind::Api), api(std::move(e)) {}  // NOLINT: implicit by design
  static FilesError not_in_this_environment() { return FilesError(Kind::NotInThisEnvironment); }
  static FilesError not_in_plan() { return FilesError(Kind::NotInPlan); }
  static FilesError over_limit(std::string detail);
  static FilesError refused(uint16_t status, std::string detail);
  static FilesError file_not_found() { return FilesError(Kind::FileNotFound); }
  static FilesError list_changed() { return FilesError(Kind::ListChanged); }
  // The page cap was reached, or a cursor came back unchanged, before the
  // last page: the files past the cut were never seen.
  static FilesError list_incomplete() { return FilesError(Kind::ListIncomplete); }

  // "project files are not included in this plan", "refused (HTTP 409): conflict", …
  std::string display() const;
  bool operator==(const FilesError&) const = default;

 private:
  explicit FilesError(Kind k) : kind(k) {}
};

std::string display_files_error(const FilesError& e);

// A reply the service refused (any status outside 200-299), with the
// service's "detail" where one matters: 403 NotInPlan, 404 FileNotFound,
// 413 OverLimit, 503 NotInThisEnvironment (no detail, or one saying files
// are not available) else Api Http 503 "/files", anything else Refused.
FilesError files_error_from_status(uint16_t status, std::string_view body);

// Readers at the reader's place: an object (unknown keys skipped) or an
// array of the field values in declaration order.
json::JResult<RemoteFile> read_remote_file(json::Reader& r);
json::JResult<FilesPage> read_files_page(json::Reader& r);
json::JResult<FileUpload> read_file_upload(json::Reader& r);
json::JResult<Url> read_url(json::Reader& r);

// Whole-text readers: one value, then only whitespace.
json::JResult<FilesPage> deserialize_files_page(std::string_view text);
json::JResult<FileUpload> deserialize_file_upload(std::string_view text);
json::JResult<Url> deserialize_url(std::string_view text);

// The whole file list of a project, 100 per page, at most 200 pages. When
// the last page's total differs from the files collected, the list changed
// under us: the listing starts over, and a third mismatch is ListChanged.
// A list cut at the page cap or at a repeated cursor is ListIncomplete.
// Any failing page ends the call; nothing partial is returned.
Result<FilesPage, FilesError> list_project_files(ApiClient& client, int64_t project_id,
                                                 std::stop_token stop = {});

}  // namespace mo::api
