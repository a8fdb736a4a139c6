// A project's "Files" area served on a loopback HttpFixture: files kept in
// memory, listed 100 per page (cursor, total, limits and flags), DELETE,
// the upload-url and download-url calls, a storage endpoint that reads the
// upload form, and the object GET. Refusals are scripted per route, and a
// hook runs before a route answers (to edit a local file, stall a body or
// change a file while an upload is under way).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace mo::testing {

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
  // Serves project `project_id` under `api_prefix` (the API address's path).
  FilesService(HttpFixture& http, int64_t project_id, std::string api_prefix = "/api");

  // The token carried by every presigned address; it must never be logged
  // or stored by the program.
  static constexpr const char* kToken = "SIGNATURE-c0ffee-presigned";
  static constexpr const char* kDefaultTime = "2026-01-05T09:00:00Z";

  void put(const std::string& path, std::string bytes,
           std::optional<std::string> last_modified = std::string(kDefaultTime));
  void remove(const std::string& path);
  std::map<std::string, ServedFile> files() const;
  std::optional<std::string> bytes(const std::string& path) const;
  void flags(const FilesListingFlags& f);

  // The route answers `status` (with {"detail": detail} when given) to its
  // requests numbered `after` to `after + times - 1`, counted from 0 over
  // the service's life (`times` 0: all from `after` on).
  void refuse(FilesRoute route, int status, std::optional<std::string> detail = std::nullopt,
              int times = 0, int after = 0);
  // Runs before a route answers, with the file's path; true when it has
  // answered itself (through `res`).
  using Hook = std::function<bool(FilesRoute, const std::string& path, httplib::Response& res)>;
  void hook(Hook h);

  int count(FilesRoute route) const;
  std::vector<std::string> deletes() const;                     // paths, in order
  std::vector<std::vector<std::string>> upload_forms() const;   // part names per storage POST
  std::vector<std::string> upload_file_names() const;           // the file part's filename

 private:
  struct Refusal {
    FilesRoute route;
    int status;
    std::optional<std::string> detail;
    int times;
    int after;
  };
  void serve(FilesRoute route, const httplib::Request& req, httplib::Response& res);
  bool refused(FilesRoute route, httplib::Response& res);
  void list(const httplib::Request& req, httplib::Response& res);

  HttpFixture& http_;
  int64_t project_id_;
  mutable std::mutex mu_;
  std::map<std::string, ServedFile> files_;
  FilesListingFlags flags_;
  std::vector<Refusal> refusals_;
  Hook hook_;
  std::map<FilesRoute, int> counts_;
  std::vector<std::string> deletes_;
  std::vector<std::vector<std::string>> forms_;
  std::vector<std::string> file_names_;
  int uploads_ = 0;
};

}  // namespace mo::testing
