/*
 * Runs the mirror engine with the real HTTP client against a local server that plays project 7 and
 * papers 1 to 3. The constructor registers the routes, opens the core, plants a signed-in session
 * and links a folder for mirroring only. Requests arrive in `serve`, which answers from `project_`
 * and falls back to the shared mock API. Tests alter `project_`, run `mirror_once` or `pass`, and
 * then compare files, sync entries and stored values.
 */
#include "engine/mirror_fixture.h"

#include <sys/stat.h>

#include "core/engine/engine.h"
#include "core/engine/mirror.h"
#include "core/mock/mock_api.h"
#include "core/offline/paths.h"
#include "core/store/kv.h"
#include "core/store/sync_links.h"
#include "core/sync/folder_watch.h"
#include "core/sync/link_options.h"
#include "core/sync/scan.h"

namespace mo::testing {

namespace fs = std::filesystem;
using json::SortedJson;

namespace {

// "/api/papers/{id}/rest" as (id, "/rest"); nothing for other paths.
std::optional<std::pair<int64_t, std::string>> paper_route(const std::string& path) {
  const std::string prefix = "/api/papers/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  size_t slash = rest.find('/');
  // Without a slash the whole remainder is the id: "/api/papers/2" gives (2, "") and
  // "/api/papers/2/transcript" gives (2, "/transcript").
  std::string id = rest.substr(0, slash);
  // Checked before `std::stoll`, which throws on text that does not start with a number.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::pair{std::stoll(id), slash == std::string::npos ? std::string() : rest.substr(slash)};
}

void send(Response& res, const mock::MockResponse& r) {
  res.status = r.status;
  res.set_content(r.body, r.content_type);
}

}  // namespace

MirrorHarness::MirrorHarness(bool watch_folder) {
  // Gives paper 2 a title and author of its own, so that its output differs from the mock paper's.
  project_.title_authors[2] = {"Notes on the Analytical Engine", "Ada Lovelace"};
  for (const char* p : {"/api/projects/7", "/api/projects/7/export", "/api/projects/7/evidence"})
    http.on(p, [this](const ReceivedRequest& q, Response& r) { serve(q, r); });
  for (int id = 1; id <= 3; ++id)
    for (const char* rest : {"", "/transcript", "/insights", "/references", "/citations",
                             "/download", "/images/fig1.png"})
      http.on("/api/papers/" + std::to_string(id) + rest,
              [this](const ReceivedRequest& q, Response& r) { serve(q, r); });

  h.clock->set_auto_advance(true);
  app::CoreConfig c = h.config();
  c.environment = app::test_mock_environment(http.base_url());
  c.http = nullptr;  // the real libcurl client
  c.host_interval = Millis(5);
  c.allow_plain_http = true;
  c.api_settings = api::ApiSettings::test_mock();
  c.sync_engine = engine::link_sync_engine_maker();
  // With a real watcher, passes start by themselves. The harness's counting engine is installed
  // and hands calls on to the real one, so tests can still wait for a number of passes.
  if (watch_folder) {
    c.folder_watcher = sync::make_inotify_folder_watcher();
    c.sync_engine = [counter = h.engine](app::Core& core) {
      counter->forward_to(engine::link_sync_engine_maker()(core));
      return std::shared_ptr<app::SyncEngine>(counter);
    };
  }
  // The session exists only once the core is open, so the tokens below cannot be stored earlier.
  h.open_with(std::move(c));
  // Signed in without a renewal token: a 401 then means signed out at once,
  // with no call to the real token service.
  std::string prefix = "CognitoIdentityServiceProvider." + h.core->session->client_id() + ".";
  // Names the current user; the token's key below has to contain the same name to be found. The
  // token is valid for 86,400 seconds, one day, from the harness clock.
  h.jar->put(h.core->session->last_user_key(), "ada");
  h.jar->put(prefix + "ada.accessToken", jwt_with_exp(h.clock->unix_now() + 86'400));

  // The folder has to exist before it is linked.
  fs::create_directories(linked());
  link_id = h.add_link(linked(), sync::LinkOptions{.add_pdfs = false, .mirror = true, .files = false}, 7);
  link = *store::get_sync_link(db(), link_id);
}

// Stops the core while the server and `project_` still exist, as its requests are answered through
// this object.
MirrorHarness::~MirrorHarness() {
  if (h.core) h.core->shutdown();
}

// Holds the lock for the whole reply, so an answer is built from one consistent state of
// `project_`.
void MirrorHarness::serve(const ReceivedRequest& req, Response& res) {
  std::lock_guard g(mu_);
  size_t q = req.target.find('?');
  std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  if (auto paper = paper_route(req.path)) {
    auto [id, rest] = *paper;
    // A status set for a paper overrides all its routes, including transcript, images and
    // download.
    if (auto s = project_.paper_status.find(id); s != project_.paper_status.end()) {
      res.status = s->second;
      res.set_content(R"({"detail":"refused"})", "application/json");
      return;
    }
    // Paper 1 is the mock paper itself and needs no changes. Others get their own id and an arXiv
    // id made from it, so 2 becomes 2301.00002.
    if (id != 1 && rest.empty()) {
      SortedJson p = mock::mock_paper_json();
      p["id"] = id;
      p["arxiv_id"] = "2301.0000" + std::to_string(id);
      auto ta = project_.title_authors.find(id);
      if (ta != project_.title_authors.end()) {
        p["title"] = ta->second.first;
        p["authors"] = ta->second.second;
      }
      send(res, mock::json_response(200, p));
      return;
    }
    // The other papers' routes answer as the mock paper's do.
    send(res, *mock::route_mock_api("/api/papers/1" + rest, query));
    return;
  }
  if (req.path == "/api/projects/7") {
    // Keeps the mock project's other fields and replaces only the papers and their count.
    SortedJson reply = SortedJson::parse(mock::route_mock_api(req.path, query)->body);
    SortedJson papers = SortedJson::array();
    for (int64_t id : project_.papers) {
      SortedJson p = mock::mock_paper_json();
      p["id"] = id;
      // Paper 1 is skipped here because its own route serves the mock title; the list and the
      // paper have to agree.
      if (auto ta = project_.title_authors.find(id); ta != project_.title_authors.end() && id != 1) {
        p["title"] = ta->second.first;
        p["authors"] = ta->second.second;
      }
      papers.push_back(p);
    }
    reply["papers"] = papers;
    reply["paper_count"] = papers.size();
    send(res, mock::json_response(200, reply));
    return;
  }
  // Only a project without BibTeX is answered here; otherwise the request falls through to the
  // mock API at the end.
  if (req.path == "/api/projects/7/export" && !project_.bibtex) {
    send(res, mock::json_response(404, SortedJson{{"detail", "Not found"}}));
    return;
  }
  if (req.path == "/api/projects/7/evidence") {
    SortedJson items = SortedJson::array();
    // Notes are numbered from 100 by position, so removing an early note shifts the ids of those
    // after it. The null cursor marks this as the only page.
    int64_t n = 100;
    for (const auto& [title, body] : project_.notes)
      items.push_back(SortedJson{{"id", n++}, {"kind", "note"}, {"title", title}, {"body_md", body}});
    send(res, mock::json_response(200, SortedJson{{"items", items},
                                                  {"next_cursor", nullptr},
                                                  {"total", items.size()}}));
    return;
  }
  send(res, *mock::route_mock_api(req.path, query));
}

fs::path MirrorHarness::bundle(int64_t paper_id) const {
  return offline::bundle_dir(h.core->offline->offline_root, paper_id);
}

engine::StageResult<sync::MirrorReport> MirrorHarness::mirror_once() {
  // Reads the link again first, so that options changed since the last run take effect.
  link = *store::get_sync_link(db(), link_id);
  return engine::mirror_project(core(), link);
}

// Goes through the core's engine and so runs the link's whole pass, where `mirror_once` calls the
// mirror stage alone. A failure is recorded and gives an empty report.
app::SyncRunReport MirrorHarness::pass() {
  auto r = h.core->sync_engine->run_link_pass(link_id, false, {});
  EXPECT_TRUE(r);
  return r ? *r : app::SyncRunReport{};
}

// A failed read and a missing key both come back as no value.
std::optional<std::string> MirrorHarness::kv(const std::string& key) {
  auto v = store::kv_get(db(), key);
  return v ? *v : std::nullopt;
}

std::vector<std::string> MirrorHarness::entry_keys() {
  std::vector<std::string> keys;
  auto entries = store::list_sync_entries(db(), link_id);
  EXPECT_TRUE(entries);
  if (entries)
    for (const auto& e : *entries) keys.push_back(e.rel_path);
  return keys;
}

std::map<std::string, int64_t> MirrorHarness::files_with_times() {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  // With an error code, a missing mirror folder gives an end iterator, so the result is an empty
  // map and not an exception.
  for (auto it = fs::recursive_directory_iterator(mirror(), ec); it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    struct stat st {};
    ::stat(it->path().c_str(), &st);
    // Times are kept in nanoseconds, so a file rewritten with the same content shortly afterwards
    // can still be noticed.
    out[fs::relative(it->path(), mirror()).string()] = sync::file_time_nanos(st.st_mtim);
  }
  return out;
}

}  // namespace mo::testing
