// A small import service kept in memory: a library of papers known by their
// identifier texts, one project, the account's allowance and the imports
// made into the project. It answers "/auth/me", "/papers/imports",
// "/papers/arxiv/{id}", "/projects/{id}" and "/projects/{id}/imports" (GET
// and POST) with paths taken after the API's own prefix. The test-mock
// program serves it behind its mock site; the sync engine's tests serve it
// on a loopback fixture (tests/support/import_service.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mock/mock_api.h"

namespace mo::mock {

class ImportService {
 public:
  struct Import {
    int64_t import_id = 0;
    std::string identifier;
    int64_t paper_id = 0;
    size_t polls = 0;  // project import polls answered since it was made
  };

  explicit ImportService(int64_t project_id = 7);
  virtual ~ImportService() = default;
  ImportService(const ImportService&) = delete;
  ImportService& operator=(const ImportService&) = delete;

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
  // Paper ids of new imports start here (1000 by default).
  void set_first_paper_id(int64_t id);

  // The identifier lists posted to the project's imports, in order.
  std::vector<std::vector<std::string>> posted() const;
  // Requests of one kind: "GET /papers/arxiv" counts every lookup.
  size_t count(const std::string& prefix) const;
  int64_t remaining() const;
  // The imports made so far, in order.
  std::vector<Import> imports() const;
  // What accepted import requests put into the project, in order, each
  // paper once: (identifier text as posted, paper id), papers new to the
  // library and papers it already had alike.
  std::vector<std::pair<std::string, int64_t>> joined() const;
  int64_t project_id() const { return project_id_; }

  // What the service holds beyond its set-up, to keep between runs.
  struct State {
    std::vector<Import> imports;
    std::vector<std::pair<std::string, int64_t>> joined;
    int64_t used = 0;
    int64_t next_paper_id = 0;
  };
  State state() const;
  // Takes a kept state back: its imports count as finished, its papers are
  // in the library and in the project.
  void restore(const State& state);

  // The reply to one request (`path` without the API's prefix), recorded for
  // count() and posted(); none for a route the service does not serve.
  std::optional<MockResponse> answer(std::string_view method, std::string_view path,
                                     std::string_view body);

 protected:
  // Records a request that is answered by someone else (a scripted reply).
  void note_request(std::string_view method, std::string_view path, std::string_view body);

 private:
  void note_locked(std::string_view method, std::string_view path, std::string_view body);
  std::string allowance_json_text() const;

  const int64_t project_id_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> library_;  // lower-cased identifier text
  std::vector<std::pair<std::string, int64_t>> project_;
  int64_t limit_ = 100, used_ = 0;
  std::string me_ = R"({"id":1,"plan_tier":"pro","mcp_request_limit":100})";
  std::vector<std::string> progress_ = {"chunked"};
  std::vector<Import> imports_;
  std::vector<std::pair<std::string, int64_t>> joined_;
  std::vector<std::vector<std::string>> posted_;
  std::vector<std::string> seen_;
  int64_t next_paper_id_ = 1000;
};

}  // namespace mo::mock
