// A real core whose service is a loopback test server answering like the
// mock API (project 7 with paper 1), through the real libcurl client, with
// the real sync engine and its mirror stage; the test server can add a
// second paper and notes, drop papers, refuse a paper or the export.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core_fixture.h"
#include "core/engine/pass.h"
#include "core/sync/mirror_report.h"
#include "support/http_fixture.h"

namespace mo::testing {

// What the test server says about project 7; read by its handlers.
struct MockProject {
  std::vector<int64_t> papers{1};
  // Per paper id: the record's fields that differ from the mock paper's.
  std::map<int64_t, std::pair<std::string, std::string>> title_authors;
  std::vector<std::pair<std::string, std::string>> notes;  // title, body
  bool bibtex = true;
  std::map<int64_t, int> paper_status;  // a paper's routes answer this status
};

class MirrorHarness {
 public:
  // With `watch_folder`, the core watches linked folders with the real
  // inotify watcher, and every pass is counted by `h.engine` on its way to
  // the real engine.
  explicit MirrorHarness(bool watch_folder = false);
  ~MirrorHarness();

  app::Core& core() { return *h.core; }
  store::LibraryStore& db() { return *h.core->store; }

  // Changes what the test server answers from now on.
  template <class F>
  void project(F&& change) {
    std::lock_guard g(mu_);
    change(project_);
  }

  std::filesystem::path linked() const { return h.dir / "linked"; }
  std::filesystem::path mirror() const { return linked() / "Morsella"; }
  std::filesystem::path bundle(int64_t paper_id) const;

  // The mirror alone, as the pass runs it.
  engine::StageResult<sync::MirrorReport> mirror_once();
  // A whole pass over the link.
  app::SyncRunReport pass();

  std::optional<std::string> kv(const std::string& key);
  // Keys of the link's entries, in order.
  std::vector<std::string> entry_keys();
  // Every regular file under the mirror root, relative, with its mtime.
  std::map<std::string, int64_t> files_with_times();

  HttpFixture http;
  CoreHarness h{false};
  int64_t link_id = 0;
  store::SyncLink link;

 private:
  void serve(const ReceivedRequest& req, Response& res);
  std::mutex mu_;
  MockProject project_;
};

// The folder name of the mock paper and of the test server's second paper.
inline constexpr const char* kPaper1Folder = "Author n.d. - Mock paper on Rayleigh scattering";
inline constexpr const char* kPaper2Folder = "Lovelace n.d. - Notes on the Analytical Engine";

}  // namespace mo::testing
