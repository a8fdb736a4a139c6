// The project "Files" area of core/mock served on a loopback HttpFixture,
// with refusals scripted per route and a hook that runs before a route
// answers (to edit a local file, stall a body or change a file while an
// upload is under way).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mock/files_service.h"
#include "support/http_fixture.h"

namespace mo::testing {

using mock::FilesListingFlags;
using mock::FilesRoute;
using mock::ServedFile;

class FilesService : public mock::FilesService {
 public:
  // Serves project `project_id` under `api_prefix` (the API address's path).
  FilesService(HttpFixture& http, int64_t project_id, std::string api_prefix = "/api");

  // The route answers `status` (with {"detail": detail} when given) to its
  // requests numbered `after` to `after + times - 1`, counted from 0 over
  // the service's life (`times` 0: all from `after` on).
  void refuse(FilesRoute route, int status, std::optional<std::string> detail = std::nullopt,
              int times = 0, int after = 0);
  // The route does its work (a storage post stores the file) and then
  // answers `status` in place of its own reply, or with status 0 drops the
  // connection unanswered, for the same requests as `refuse` counts them:
  // a reply lost after the work was done.
  void fail_after_work(FilesRoute route, int status, int times = 0, int after = 0);
  // Runs before a route answers, with the file's path; true when it has
  // answered itself (through `res`).
  using Hook = std::function<bool(FilesRoute, const std::string& path, Response& res)>;
  void hook(Hook h);

  int count(FilesRoute route) const;

  // Answers a listing of every file, with sizes given as 0 or times left
  // out: a service that does not give them.
  void listing_without(Response& res, bool no_sizes, bool no_times) const;

 private:
  struct Refusal {
    FilesRoute route;
    int status;
    std::optional<std::string> detail;
    int times;
    int after;
  };
  void serve(FilesRoute route, const ReceivedRequest& req, Response& res);
  // The refusal of the route's current request in `list`, if any.
  static const Refusal* matching(const std::vector<Refusal>& list, FilesRoute route, int n);
  bool refused(FilesRoute route, Response& res);

  mutable std::mutex mu_;
  std::vector<Refusal> refusals_;
  std::vector<Refusal> after_work_;
  Hook hook_;
  std::map<FilesRoute, int> counts_;
};

}  // namespace mo::testing
