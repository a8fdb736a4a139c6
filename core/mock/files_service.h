// A project's "Files" area kept in memory: files listed 100 per page
// (cursor, total, limits and flags), DELETE, the upload-url and download-url
// calls, a storage endpoint that reads the upload form, and the object GET
// behind the presigned addresses. The test-mock program serves it behind its
// mock site; the project files tests serve it on a loopback fixture with
// refusals and hooks of their own (tests/support/files_service.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mock/mock_api.h"
#include "core/mock/mock_request.h"

namespace mo::mock {

enum class FilesRoute { List, Delete, UploadUrl, Storage, DownloadUrl, Object };

struct ServedFile {
  std::string bytes;
  std::optional<std::string> last_modified;
};

// What the listing says besides the files.
struct FilesListingFlags {
  bool enabled = true;
  bool is_member = true;
  int64_t max_bytes = 0;
  int64_t max_files = 0;
  int64_t max_file_bytes = 0;
  std::optional<int64_t> used_bytes;  // none: the sum of the files' sizes
  bool endless = false;               // every page hands out a fresh cursor
};

class FilesService {
 public:
  // The path and query of a storage address ("/storage/upload?…") made into
  // a whole address on the server that serves it.
  using AddressMaker = std::function<std::string(std::string_view path_and_query)>;

  // The token carried by every presigned address; it must never be logged
  // or stored by the program.
  static constexpr const char* kToken = "SIGNATURE-c0ffee-presigned";
  static constexpr const char* kDefaultTime = "2026-01-05T09:00:00Z";
  static constexpr std::string_view kUploadPath = "/storage/upload";
  static constexpr std::string_view kObjectPath = "/storage/object";

  // Serves project `project_id` under `api_prefix` (the API address's path).
  FilesService(int64_t project_id, std::string api_prefix, AddressMaker address);
  virtual ~FilesService() = default;
  FilesService(const FilesService&) = delete;
  FilesService& operator=(const FilesService&) = delete;

  void put(const std::string& path, std::string bytes,
           std::optional<std::string> last_modified = std::string(kDefaultTime));
  void remove(const std::string& path);
  std::map<std::string, ServedFile> files() const;
  std::optional<std::string> bytes(const std::string& path) const;
  void flags(const FilesListingFlags& f);

  std::vector<std::string> deletes() const;                     // paths, in order
  std::vector<std::vector<std::string>> upload_forms() const;   // part names per storage POST
  std::vector<std::string> upload_file_names() const;           // the file part's filename

  // The route of a request to the server's `path` (the API prefix
  // included); none when it is not one of this service's.
  std::optional<FilesRoute> route(std::string_view method, std::string_view path) const;
  // The project file a request of `route` names: the "path" query value, the
  // upload-url body's "path", the storage form's "key" or the object's "key".
  static std::string file_path(FilesRoute route, const MockRequest& request);
  // The reply to a request of `route`.
  MockResponse answer(FilesRoute route, const MockRequest& request);

 private:
  MockResponse list(const MockRequest& request) const;

  const int64_t project_id_;
  const std::string base_;  // "{prefix}/projects/{id}/files"
  const AddressMaker address_;
  mutable std::mutex mu_;
  std::map<std::string, ServedFile> files_;
  FilesListingFlags flags_;
  std::vector<std::string> deletes_;
  std::vector<std::vector<std::string>> forms_;
  std::vector<std::string> file_names_;
  int uploads_ = 0;
};

}  // namespace mo::mock
