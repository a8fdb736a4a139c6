/*
 * Serves one project's files from memory, answering listing, delete, upload and download requests.
 * A caller gets a route from route() and passes it to answer(). Uploads and downloads take two
 * requests: the first returns an address with a token, and the second, to the storage or object
 * route, must bring that token back. The file map, the flags and the logs of what clients sent
 * share one mutex, and the accessors return copies so that callers can inspect them while requests
 * go on.
 */
#include "core/mock/files_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/form.h"
#include "core/base/text.h"

namespace mo::mock {

namespace {

using OrderedJson = nlohmann::ordered_json;

MockResponse json_reply(uint16_t status, const OrderedJson& body) {
  return json_text_response(status, body.dump());
}

MockResponse bare(uint16_t status) { return MockResponse{"", "", status}; }

std::string encode(std::string_view s) { return text::percent_encode(s, text::kUrlUnreserved); }

// An absent or unreadable number gives the fallback, so "limit=abc" lists 100 files, while
// "limit=0" is kept as zero.
size_t count_param(const MockRequest& request, std::string_view name, size_t fallback) {
  auto value = request.param(name);
  if (!value) return fallback;
  return static_cast<size_t>(text::parse_u64_strict(*value).value_or(fallback));
}

}  // namespace

FilesService::FilesService(int64_t project_id, std::string api_prefix, AddressMaker address)
    : project_id_(project_id),
      base_(fmt::format("{}/projects/{}/files", api_prefix, project_id)),
      address_(std::move(address)) {}

// Replaces an existing entry whole, its time included; without a time the listing shows null.
void FilesService::put(const std::string& path, std::string bytes,
                       std::optional<std::string> last_modified) {
  std::lock_guard g(mu_);
  files_[path] = ServedFile{std::move(bytes), std::move(last_modified)};
}

void FilesService::remove(const std::string& path) {
  std::lock_guard g(mu_);
  files_.erase(path);
}

std::map<std::string, ServedFile> FilesService::files() const {
  std::lock_guard g(mu_);
  return files_;
}

std::optional<std::string> FilesService::bytes(const std::string& path) const {
  std::lock_guard g(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.bytes;
}

void FilesService::flags(const FilesListingFlags& f) {
  std::lock_guard g(mu_);
  flags_ = f;
}

std::vector<std::string> FilesService::deletes() const {
  std::lock_guard g(mu_);
  return deletes_;
}

std::vector<std::vector<std::string>> FilesService::upload_forms() const {
  std::lock_guard g(mu_);
  return forms_;
}

std::vector<std::string> FilesService::upload_file_names() const {
  std::lock_guard g(mu_);
  return file_names_;
}

// Paths must match exactly. The method counts only on the base path, where everything but DELETE
// is taken as a listing.
std::optional<FilesRoute> FilesService::route(std::string_view method, std::string_view path) const {
  if (path == base_) return method == "DELETE" ? FilesRoute::Delete : FilesRoute::List;
  if (path == base_ + "/upload-url") return FilesRoute::UploadUrl;
  if (path == base_ + "/download-url") return FilesRoute::DownloadUrl;
  if (path == kUploadPath) return FilesRoute::Storage;
  if (path == kObjectPath) return FilesRoute::Object;
  return std::nullopt;
}

// Each route carries the path in its own place: the JSON body, the form's "key" part, or the "key"
// or "path" query parameter. An absent one gives an empty string, which the caller must handle.
std::string FilesService::file_path(FilesRoute route, const MockRequest& request) {
  switch (route) {
    case FilesRoute::UploadUrl: {
      // With exceptions turned off, a malformed body gives a discarded value that is not an
      // object, and so ends as an empty path.
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("path") && body["path"].is_string()) return body["path"];
      return "";
    }
    case FilesRoute::Storage:
      for (const FormPart& p : request.form())
        if (p.name == "key") return p.content;
      return "";
    case FilesRoute::Object:
      return request.param("key").value_or("");
    default:
      return request.param("path").value_or("");
  }
}

MockResponse FilesService::answer(FilesRoute route, const MockRequest& request) {
  // Needs only the request, so it is read before the lock is taken.
  const std::string path = file_path(route, request);
  std::lock_guard g(mu_);
  switch (route) {
    case FilesRoute::List:
      return list(request);
    case FilesRoute::Delete:
      // Logged before the lookup, so a delete answered with 404 is recorded too.
      deletes_.push_back(path);
      if (files_.erase(path) == 0) return json_reply(404, {{"detail", "Not found"}});
      return bare(204);
    case FilesRoute::UploadUrl: {
      // The "key" field carries the path to the second request: the client posts these fields back
      // and the storage route reads it from there. Nothing is stored yet.
      OrderedJson fields = {{"key", path}, {"acl", "private"}};
      return json_reply(200, {{"url", address_(fmt::format("{}?X-Signature={}", kUploadPath, kToken))},
                              {"fields", fields},
                              {"expires_in", 900},
                              {"path", path}});
    }
    case FilesRoute::Storage: {
      std::vector<std::string> names;
      std::optional<std::string> content;
      // Names are kept in the order the parts arrived. If several parts are called "file", the
      // last one's content is used, but each file name is logged.
      for (const FormPart& p : request.form()) {
        names.push_back(p.name);
        if (p.name == "file") {
          content = p.content;
          file_names_.push_back(p.filename);
        }
      }
      forms_.push_back(names);
      // Comes after the logging, so refused forms can be inspected as well. An empty file is
      // accepted, because only a missing "file" part leaves the content unset.
      if (path.empty() || !content || request.param("X-Signature") != kToken) return bare(400);
      ++uploads_;
      // The upload count serves as the clock, which makes times repeatable: upload 75 is stamped
      // 12:01:15.
      files_[path] = ServedFile{*content, fmt::format("2026-01-05T12:{:02}:{:02}Z", uploads_ / 60, uploads_ % 60)};
      return bare(204);
    }
    case FilesRoute::DownloadUrl:
      if (!files_.contains(path)) return json_reply(404, {{"detail", "Not found"}});
      // The path is encoded because a character such as "&" would otherwise end the key parameter
      // early.
      return json_reply(200, {{"url", address_(fmt::format("{}?key={}&X-Signature={}", kObjectPath,
                                                           encode(path), kToken))}});
    case FilesRoute::Object: {
      auto it = files_.find(path);
      if (it == files_.end() || request.param("X-Signature") != kToken) return bare(404);
      return MockResponse{it->second.bytes, "application/octet-stream", 200};
    }
  }
  return bare(404);
}

// Runs under the lock that answer() already holds. The cursor is a plain offset into the map's
// path order, so adding or removing files between two pages shifts what the next page holds.
MockResponse FilesService::list(const MockRequest& request) const {
  const size_t offset = count_param(request, "cursor", 0);
  const size_t limit = count_param(request, "limit", 100);
  OrderedJson files = OrderedJson::array();
  int64_t used = 0;
  size_t i = 0;
  for (const auto& [path, f] : files_) {
    // Summed before the page filter, so the figure covers all files and not just this page.
    used += static_cast<int64_t>(f.bytes.size());
    // The first test keeps the subtraction from wrapping below zero, and subtracting avoids an
    // overflow of offset plus limit.
    if (i >= offset && i - offset < limit) {
      OrderedJson item = {{"path", path}, {"size", f.bytes.size()}};
      item["last_modified"] = f.last_modified ? OrderedJson(*f.last_modified) : nullptr;
      files.push_back(item);
    }
    ++i;
  }
  OrderedJson body = {{"files", files}, {"total", files_.size()}};
  // Asks whether offset plus limit is below the file count without adding them. With 250 files and
  // a limit of 100, offset 100 gives cursor 200 and offset 200 gives null. The endless flag gives
  // a cursor on every page, even past the last file.
  const bool more = flags_.endless || (limit < files_.size() && offset < files_.size() - limit);
  body["next_cursor"] = more ? OrderedJson(std::to_string(offset + limit)) : nullptr;
  if (flags_.endless) body["total"] = nullptr;
  body["used_bytes"] = flags_.used_bytes.value_or(used);
  body["max_bytes"] = flags_.max_bytes;
  body["max_files"] = flags_.max_files;
  body["max_file_bytes"] = flags_.max_file_bytes;
  body["enabled"] = flags_.enabled;
  body["is_member"] = flags_.is_member;
  return json_reply(200, body);
}

}  // namespace mo::mock
