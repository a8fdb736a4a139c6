#include "support/files_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mo::testing {

namespace {

std::string encode(const std::string& s) { return httplib::detail::encode_query_param(s); }

void json_reply(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

FilesService::FilesService(HttpFixture& http, int64_t project_id, std::string api_prefix)
    : http_(http), project_id_(project_id) {
  const std::string base = fmt::format("{}/projects/{}/files", api_prefix, project_id);
  auto route = [this](FilesRoute r) {
    return [this, r](const httplib::Request& q, httplib::Response& s) { serve(r, q, s); };
  };
  http.on(base, [this](const httplib::Request& q, httplib::Response& s) {
    serve(q.method == "DELETE" ? FilesRoute::Delete : FilesRoute::List, q, s);
  });
  http.on(base + "/upload-url", route(FilesRoute::UploadUrl));
  http.on(base + "/download-url", route(FilesRoute::DownloadUrl));
  http.on("/storage/upload", route(FilesRoute::Storage));
  http.on("/storage/object", route(FilesRoute::Object));
}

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

void FilesService::refuse(FilesRoute route, int status, std::optional<std::string> detail, int times,
                          int after) {
  std::lock_guard g(mu_);
  refusals_.push_back(Refusal{route, status, std::move(detail), times, after});
}

void FilesService::hook(Hook h) {
  std::lock_guard g(mu_);
  hook_ = std::move(h);
}

int FilesService::count(FilesRoute route) const {
  std::lock_guard g(mu_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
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

bool FilesService::refused(FilesRoute route, httplib::Response& res) {
  const int n = counts_[route] - 1;  // this request's index on the route
  for (Refusal& r : refusals_) {
    if (r.route != route) continue;
    if (n < r.after || (r.times > 0 && n >= r.after + r.times)) continue;
    res.status = r.status;
    if (r.detail) res.set_content(nlohmann::json{{"detail", *r.detail}}.dump(), "application/json");
    return true;
  }
  return false;
}

void FilesService::serve(FilesRoute route, const httplib::Request& req, httplib::Response& res) {
  std::string path;
  if (route == FilesRoute::UploadUrl) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("path") && body["path"].is_string()) path = body["path"];
  } else if (route == FilesRoute::Storage) {
    for (const FormPart& p : HttpFixture::form_parts())
      if (p.name == "key") path = p.content;
  } else if (route == FilesRoute::Object) {
    path = req.get_param_value("key");
  } else {
    path = req.get_param_value("path");
  }
  Hook hook;
  {
    std::lock_guard g(mu_);
    ++counts_[route];
    if (refused(route, res)) return;
    hook = hook_;
  }
  if (hook && hook(route, path, res)) return;

  std::lock_guard g(mu_);
  switch (route) {
    case FilesRoute::List:
      list(req, res);
      return;
    case FilesRoute::Delete:
      deletes_.push_back(path);
      if (files_.erase(path) == 0) {
        json_reply(res, 404, {{"detail", "Not found"}});
        return;
      }
      res.status = 204;
      return;
    case FilesRoute::UploadUrl: {
      nlohmann::ordered_json fields = {{"key", path}, {"acl", "private"}};
      json_reply(res, 200,
                 {{"url", http_.url(std::string("/storage/upload?X-Signature=") + kToken)},
                  {"fields", fields},
                  {"expires_in", 900},
                  {"path", path}});
      return;
    }
    case FilesRoute::Storage: {
      std::vector<std::string> names;
      std::optional<std::string> content;
      for (const FormPart& p : HttpFixture::form_parts()) {
        names.push_back(p.name);
        if (p.name == "file") {
          content = p.content;
          file_names_.push_back(p.filename);
        }
      }
      forms_.push_back(names);
      if (path.empty() || !content || req.get_param_value("X-Signature") != kToken) {
        res.status = 400;
        return;
      }
      ++uploads_;
      files_[path] = ServedFile{*content, fmt::format("2026-01-05T12:{:02}:{:02}Z", uploads_ / 60, uploads_ % 60)};
      res.status = 204;
      return;
    }
    case FilesRoute::DownloadUrl:
      if (!files_.contains(path)) {
        json_reply(res, 404, {{"detail", "Not found"}});
        return;
      }
      json_reply(res, 200,
                 {{"url", http_.url("/storage/object?key=" + encode(path) + "&X-Signature=" + kToken)}});
      return;
    case FilesRoute::Object: {
      auto it = files_.find(path);
      if (it == files_.end() || req.get_param_value("X-Signature") != kToken) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_content(it->second.bytes, "application/octet-stream");
      return;
    }
  }
}

void FilesService::list(const httplib::Request& req, httplib::Response& res) {
  size_t offset = 0;
  if (req.has_param("cursor")) offset = std::stoul(req.get_param_value("cursor"));
  size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  int64_t used = 0;
  size_t i = 0;
  for (const auto& [path, f] : files_) {
    used += static_cast<int64_t>(f.bytes.size());
    if (i >= offset && i < offset + limit) {
      nlohmann::ordered_json item = {{"path", path}, {"size", f.bytes.size()}};
      item["last_modified"] = f.last_modified ? nlohmann::ordered_json(*f.last_modified) : nullptr;
      files.push_back(item);
    }
    ++i;
  }
  nlohmann::ordered_json body = {{"files", files}, {"total", files_.size()}};
  const bool more = flags_.endless || offset + limit < files_.size();
  body["next_cursor"] = more ? nlohmann::ordered_json(std::to_string(offset + limit)) : nullptr;
  if (flags_.endless) body["total"] = nullptr;
  body["used_bytes"] = flags_.used_bytes.value_or(used);
  body["max_bytes"] = flags_.max_bytes;
  body["max_files"] = flags_.max_files;
  body["max_file_bytes"] = flags_.max_file_bytes;
  body["enabled"] = flags_.enabled;
  body["is_member"] = flags_.is_member;
  json_reply(res, 200, body);
}

}  // namespace mo::testing
