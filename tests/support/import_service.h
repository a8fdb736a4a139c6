// A small import service on a loopback HTTP fixture, for the sync engine's
// tests: an in-memory library, one project, the account's allowance and its
// imports, answering "/auth/me", "/papers/imports", "/papers/arxiv/{id}",
// "/projects/{id}" and "/projects/{id}/imports" (GET and POST). A test can
// script the next replies of a route (any status, a 429 body, a 401, a
// stall); every other route gets the mock API's answer.
//
//   HttpFixture http;
//   ImportService service(http);
//   service.set_allowance(100, 0);
//   service.library_has("arxiv:2301.00002", 12);
//   service.script("POST /projects/7/imports", {{422, R"({"detail":"bad id"})"}});
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_fixture.h"

namespace mo::testing {

class ImportService {
 public:
  // A scripted reply; status 0 lets the service answer this one itself;
  // `stall` holds the request unanswered until the fixture's stalls are
  // released.
  struct Scripted {
    int status = 200;
    std::string body;
    bool stall = false;
    static Scripted stalled() { return {200, "", true}; }
  };
  struct Import {
    int64_t import_id = 0;
    std::string identifier;
    int64_t paper_id = 0;
    size_t polls = 0;  // project import polls answered since it was made
  };

  // `prefix` is where the API sits on the server ("/api" behind a site).
  explicit ImportService(HttpFixture& http, int64_t project_id = 7, std::string prefix = "");

  // The service's library holds the paper (identifier text, ASCII case ignored).
  void library_has(const std::string& ident, int64_t paper_id);
  // The project holds a paper with this arXiv id.
  void project_has(const std::string& arxiv_id, int64_t paper_id);
  void set_allowance(int64_t limit, int64_t used);
  // The "/auth/me" body.
  void set_me(std::string body);
  // The statuses a new import reports at its first, second… poll of the
  // project's imports; the last repeats. Default: "chunked".
  void set_progress(std::vector<std::string> statuses);
  // The next replies of "METHOD /path" (the path without the prefix),
  // before the service's own answer.
  void script(const std::string& route, std::vector<Scripted> replies);

  // The identifier lists posted to the project's imports, in order.
  std::vector<std::vector<std::string>> posted() const;
  // Requests of one kind: "GET /papers/arxiv" counts every lookup.
  size_t count(const std::string& prefix) const;
  int64_t remaining() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::string allowance_json_text() const;

  HttpFixture& http_;
  const int64_t project_id_;
  const std::string prefix_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> library_;  // lower-cased identifier text
  std::vector<std::pair<std::string, int64_t>> project_;
  int64_t limit_ = 100, used_ = 0;
  std::string me_ = R"({"id":1,"plan_tier":"pro","mcp_request_limit":100})";
  std::vector<std::string> progress_ = {"chunked"};
  std::map<std::string, std::deque<Scripted>> scripts_;
  std::vector<Import> imports_;
  std::vector<std::vector<std::string>> posted_;
  std::vector<std::string> seen_;
  int64_t next_paper_id_ = 1000;
};

}  // namespace mo::testing
