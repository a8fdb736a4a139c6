/*
 * Puts the mock files service behind the HTTP fixture, with one handler per path that passes the
 * request to serve. There a request is counted, then may be refused, taken over by the hook, or
 * answered by the mock service, whose reply can still be replaced by a scripted failure. The mutex
 * guards the counters, the scripted failures and the hook, but is not held while the hook or the
 * service runs.
 */
#include "support/files_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace mo::testing {

namespace {

// The request as the mock service reads it, with the form the fixture parsed.
mock::MockRequest mock_request(const ReceivedRequest& req) {
  mock::MockRequest m;
  m.method = req.method;
  m.path = req.path;
  size_t q = req.target.find('?');
  // A target of "/files?limit=5" gives "limit=5"; without a question mark the query is not set.
  if (q != std::string::npos) m.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) m.headers.emplace_back(name, value);
  m.body = req.body;
  std::vector<mock::FormPart> parts;
  for (const FormPart& p : req.form)
    parts.push_back(mock::FormPart{p.name, p.filename, p.content_type, p.content});
  m.parts = std::move(parts);
  return m;
}

}  // namespace

// The handlers keep this object's address and the base class gets a callback that refers to http,
// so neither may be used by the other after its destruction.
FilesService::FilesService(HttpFixture& http, int64_t project_id, std::string api_prefix)
    : mock::FilesService(project_id, api_prefix,
                         [&http](std::string_view path) { return http.url(path); }) {
  const std::string base = fmt::format("{}/projects/{}/files", api_prefix, project_id);
  auto route = [this](FilesRoute r) {
    return [this, r](const ReceivedRequest& q, Response& s) { serve(r, q, s); };
  };
  http.on(base, [this](const ReceivedRequest& q, Response& s) {
    // Listing and deleting share one path, and every method other than DELETE is served as a
    // listing.
    serve(q.method == "DELETE" ? FilesRoute::Delete : FilesRoute::List, q, s);
  });
  http.on(base + "/upload-url", route(FilesRoute::UploadUrl));
  http.on(base + "/download-url", route(FilesRoute::DownloadUrl));
  http.on(std::string(kUploadPath), route(FilesRoute::Storage));
  http.on(std::string(kObjectPath), route(FilesRoute::Object));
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

void FilesService::listing_without(Response& res, bool no_sizes, bool no_times) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [path, file] : files()) {
    // Without sizes the key stays and says 0, whereas without times the last_modified key is left
    // out.
    nlohmann::json one = {{"path", path}, {"size", no_sizes ? size_t{0} : file.bytes.size()}};
    if (!no_times && file.last_modified) one["last_modified"] = *file.last_modified;
    list.push_back(one);
  }
  nlohmann::json page = {{"files", list},     {"total", list.size()}, {"next_cursor", nullptr},
                         {"used_bytes", 0},   {"max_bytes", 0},       {"max_file_bytes", 0},
                         {"max_files", 0},    {"enabled", true},      {"is_member", true}};
  res.set_content(page.dump(), "application/json");
}

void FilesService::fail_after_work(FilesRoute route, int status, int times, int after) {
  std::lock_guard g(mu_);
  after_work_.push_back(Refusal{route, status, std::nullopt, times, after});
}

const FilesService::Refusal* FilesService::matching(const std::vector<Refusal>& list, FilesRoute route,
                                                     int n) {
  // The first entry that fits wins, so an earlier one hides later ones that cover the same
  // request.
  for (const Refusal& r : list) {
    if (r.route != route) continue;
    // With after 2 and times 3, indexes 2, 3 and 4 match and 5 does not. A times of 0 or less has
    // no upper end.
    if (n < r.after || (r.times > 0 && n >= r.after + r.times)) continue;
    return &r;
  }
  return nullptr;
}

bool FilesService::refused(FilesRoute route, Response& res) {
  // The caller must hold mu_ and have counted this request already, which makes the first request
  // index 0.
  const int n = counts_[route] - 1;  // this request's index on the route
  const Refusal* r = matching(refusals_, route, n);
  if (!r) return false;
  res.status = r->status;
  if (r->detail) res.set_content(nlohmann::json{{"detail", *r->detail}}.dump(), "application/json");
  return true;
}

void FilesService::serve(FilesRoute route, const ReceivedRequest& req, Response& res) {
  const mock::MockRequest request = mock_request(req);
  const std::string path = file_path(route, request);
  Hook hook;
  std::optional<int> lost;  // the reply that replaces the route's own
  {
    std::lock_guard g(mu_);
    ++counts_[route];
    if (refused(route, res)) return;
    if (const Refusal* r = matching(after_work_, route, counts_[route] - 1)) lost = r->status;
    // Copied so that it can run without the lock and may itself call count() or refuse().
    hook = hook_;
  }
  // A hook that returns true has the last word: the service does no work and the reply is what the
  // hook left in res.
  if (hook && hook(route, path, res)) return;
  // Called even when the reply will be lost, so the service has handled the request although the
  // client is told of a failure.
  mock::MockResponse reply = answer(route, request);
  if (lost) {
    // A scripted status of 0 means dropping the response rather than sending a status.
    if (*lost == 0)
      HttpFixture::drop(res);
    else
      res.status = *lost;
    return;
  }
  res.status = reply.status;
  if (!reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
}

}  // namespace mo::testing
