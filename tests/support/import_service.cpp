/*
 * Answers requests for paths without a handler of their own on the fixture, trying in turn a
 * scripted reply, the inherited service's answer and the mock API's. script() fills a queue per
 * route and handle() empties it on the server's threads, so both take scripts_mu_.
 */
#include "support/import_service.h"

#include <optional>

#include "core/mock/mock_api.h"
#include "support/mock_answers.h"

namespace mo::testing {

ImportService::ImportService(HttpFixture& http, int64_t project_id, std::string prefix)
    : mock::ImportService(project_id), http_(http), prefix_(std::move(prefix)) {
  http_.on_other([this](const ReceivedRequest& req, Response& res) { handle(req, res); });
}

void ImportService::script(const std::string& route, std::vector<Scripted> replies) {
  std::lock_guard g(scripts_mu_);
  for (Scripted& s : replies) scripts_[route].push_back(std::move(s));
}

void ImportService::handle(const ReceivedRequest& req, Response& res) {
  if (!req.path.starts_with(prefix_)) {
    answer_like_mock(req, res);
    return;
  }
  const std::string path = req.path.substr(prefix_.size());
  std::optional<Scripted> scripted;
  {
    std::lock_guard g(scripts_mu_);
    auto it = scripts_.find(req.method + " " + path);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
      // A status 0 entry is used up but gives way to the service: with 503, 0, 503 queued, the
      // second request gets the service's own answer.
      if (scripted->status == 0 && !scripted->stall) scripted.reset();
    }
  }
  if (scripted) {
    // A scripted reply never reaches answer(), so the request is noted here.
    note_request(req.method, path, req.body);
    // The lock is already released, so a stalled request holds up neither other requests nor
    // script().
    if (scripted->stall) {
      http_.stall();
      return;
    }
    res.status = scripted->status;
    res.set_content(scripted->body, "application/json");
    return;
  }
  if (auto reply = answer(req.method, path, req.body)) {
    res.status = reply->status;
    res.set_content(reply->body, reply->content_type);
    return;
  }
  if (prefix_.empty()) return answer_like_mock(req, res);
  // The path goes in whole, prefix included, whereas answer_like_mock would put "/api" before it.
  auto mock = mock::route_mock_api(req.path, "");
  if (!mock) {
    res.status = 404;
    res.set_content(R"({"detail":"Not found"})", "application/json");
    return;
  }
  res.status = mock->status;
  res.set_content(mock->body, mock->content_type);
}

}  // namespace mo::testing
