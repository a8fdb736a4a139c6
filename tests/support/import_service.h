// The import service of core/mock (an in-memory library, one project, the
// account's allowance and its imports) served on a loopback HTTP fixture,
// for the sync engine's tests. A test can script the next replies of a route
// (any status, a 429 body, a 401, a stall); every other route gets the mock
// API's answer.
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
#include <string>
#include <vector>

#include "core/mock/import_service.h"
#include "support/http_fixture.h"

namespace mo::testing {

class ImportService : public mock::ImportService {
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

  // `prefix` is where the API sits on the server ("/api" behind a site).
  explicit ImportService(HttpFixture& http, int64_t project_id = 7, std::string prefix = "");

  // The next replies of "METHOD /path" (the path without the prefix),
  // before the service's own answer.
  void script(const std::string& route, std::vector<Scripted> replies);

 private:
  void handle(const ReceivedRequest& req, Response& res);

  HttpFixture& http_;
  const std::string prefix_;
  std::mutex scripts_mu_;
  std::map<std::string, std::deque<Scripted>> scripts_;
};

}  // namespace mo::testing
