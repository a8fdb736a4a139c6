#include "support/import_service.h"

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/mock/mock_api.h"
#include "support/mock_answers.h"

namespace mo::testing {

using nlohmann::json;

ImportService::ImportService(HttpFixture& http, int64_t project_id, std::string prefix)
    : http_(http), project_id_(project_id), prefix_(std::move(prefix)) {
  http_.on_other([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

void ImportService::library_has(const std::string& ident, int64_t paper_id) {
  std::lock_guard g(mu_);
  library_[text::ascii_lower(ident)] = paper_id;
}

void ImportService::project_has(const std::string& arxiv_id, int64_t paper_id) {
  std::lock_guard g(mu_);
  project_.emplace_back(arxiv_id, paper_id);
}

void ImportService::set_allowance(int64_t limit, int64_t used) {
  std::lock_guard g(mu_);
  limit_ = limit;
  used_ = used;
}

void ImportService::set_me(std::string body) {
  std::lock_guard g(mu_);
  me_ = std::move(body);
}

void ImportService::set_progress(std::vector<std::string> statuses) {
  std::lock_guard g(mu_);
  progress_ = std::move(statuses);
}

void ImportService::script(const std::string& route, std::vector<Scripted> replies) {
  std::lock_guard g(mu_);
  for (Scripted& s : replies) scripts_[route].push_back(std::move(s));
}

std::vector<std::vector<std::string>> ImportService::posted() const {
  std::lock_guard g(mu_);
  return posted_;
}

size_t ImportService::count(const std::string& prefix) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const std::string& s : seen_) n += s.starts_with(prefix);
  return n;
}

int64_t ImportService::remaining() const {
  std::lock_guard g(mu_);
  return limit_ - used_;
}

std::string ImportService::allowance_json_text() const {
  return json{{"limit", limit_},       {"used", used_},
              {"remaining", limit_ - used_}, {"in_progress", 0},
              {"in_progress_limit", 10}, {"oldest_drops_out_at", "2030-01-01T00:00:00Z"}}
      .dump();
}

void ImportService::handle(const httplib::Request& req, httplib::Response& res) {
  if (!req.path.starts_with(prefix_)) {
    answer_like_mock(req, res);
    return;
  }
  const std::string path = req.path.substr(prefix_.size());
  const std::string route = req.method + " " + path;
  const std::string project = "/projects/" + std::to_string(project_id_);
  std::unique_lock lock(mu_);
  seen_.push_back(route);
  auto it = scripts_.find(route);
  const bool scripted = it != scripts_.end() && !it->second.empty() &&
                        (it->second.front().status != 0 || it->second.front().stall);
  if (it != scripts_.end() && !it->second.empty() && !scripted) it->second.pop_front();
  if (scripted) {
    Scripted s = std::move(it->second.front());
    it->second.pop_front();
    if (req.method == "POST" && path == project + "/imports") {
      json body = json::parse(req.body, nullptr, false);
      posted_.push_back(body.is_object() ? body.value("identifiers", std::vector<std::string>{})
                                         : std::vector<std::string>{});
    }
    lock.unlock();
    if (s.stall) {
      http_.stall();
      return;
    }
    res.status = s.status;
    res.set_content(s.body, "application/json");
    return;
  }
  auto reply = [&](int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  };
  auto import_json = [&](const Import& im, const std::string& status) {
    return json{{"import_id", im.import_id}, {"project_id", project_id_},
                {"status", status},          {"identifier", im.identifier},
                {"paper_id", im.paper_id},   {"title", nullptr},
                {"error", nullptr},          {"counted", true},
                {"created_at", "2024-01-01T00:00:00Z"}};
  };

  if (path == "/auth/me") return reply(200, me_);
  if (path == "/papers/imports" && req.method == "GET") {
    json list = json::array();
    for (const Import& im : imports_) list.push_back(import_json(im, "queued"));
    return reply(200, json{{"imports", list}, {"allowance", json::parse(allowance_json_text())}}.dump());
  }
  if (path.starts_with("/papers/arxiv/")) {
    auto it = library_.find(text::ascii_lower("arxiv:" + path.substr(14)));
    if (it == library_.end()) return reply(404, R"({"detail":"Not found"})");
    return reply(200, json{{"id", it->second}, {"arxiv_id", path.substr(14)},
                           {"title", "A paper"}, {"created_at", "2024-01-01T00:00:00Z"}}
                          .dump());
  }
  if (path == project && req.method == "GET") {
    json papers = json::array();
    for (const auto& [arxiv, id] : project_)
      papers.push_back(json{{"id", id}, {"arxiv_id", arxiv}, {"title", "A paper"},
                            {"created_at", "2024-01-01T00:00:00Z"}});
    return reply(200, json{{"id", project_id_}, {"name", "Project"}, {"role", "owner"},
                           {"created_at", "2024-01-01T00:00:00Z"}, {"paper_count", papers.size()},
                           {"papers", papers}, {"next_cursor", nullptr}}
                          .dump());
  }
  if (path == project + "/imports" && req.method == "GET") {
    json list = json::array();
    for (Import& im : imports_) {
      const std::string& status = progress_[std::min(im.polls, progress_.size() - 1)];
      ++im.polls;
      list.push_back(import_json(im, status));
    }
    return reply(200, json{{"imports", list}, {"allowance", json::parse(allowance_json_text())}}.dump());
  }
  if (path == project + "/imports" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    std::vector<std::string> ids;
    if (body.is_object()) ids = body.value("identifiers", std::vector<std::string>{});
    posted_.push_back(ids);
    int64_t needed = 0;
    for (const std::string& id : ids) needed += !library_.contains(text::ascii_lower(id));
    if (needed > limit_ - used_)
      return reply(429, json{{"detail", "Import allowance exceeded"}, {"limit", limit_},
                             {"used", used_}, {"remaining", limit_ - used_},
                             {"requested", needed}}
                            .dump());
    json items = json::array();
    for (const std::string& id : ids) {
      auto known = library_.find(text::ascii_lower(id));
      if (known != library_.end()) {
        items.push_back(json{{"identifier", id}, {"status", "already_in_library"},
                             {"paper_id", known->second}, {"counted", false}});
        continue;
      }
      const int64_t paper = next_paper_id_++;
      library_[text::ascii_lower(id)] = paper;
      ++used_;
      imports_.push_back(Import{static_cast<int64_t>(imports_.size() + 1), id, paper, 0});
      items.push_back(json{{"identifier", id}, {"status", "added"}, {"paper_id", paper},
                           {"counted", true}});
    }
    return reply(200, json{{"imports", items}, {"skipped", json::array()},
                           {"allowance", json::parse(allowance_json_text())}}
                          .dump());
  }
  lock.unlock();
  if (prefix_.empty()) return answer_like_mock(req, res);
  auto mock = mock::route_mock_api(req.path, "");
  if (!mock) return reply(404, R"({"detail":"Not found"})");
  reply(mock->status, mock->body);
}

}  // namespace mo::testing
