/*
 * Answers API requests from in-memory tables, all guarded by one mutex. Setters fill the library,
 * project, allowance and poll statuses; a request is first recorded, then matched by path, and an
 * accepted import post charges the allowance and adds to the library, the imports and the joined
 * list. Later posts and polls read what earlier ones left, so the order of requests shapes the
 * replies. The mutex isn't recursive: public methods lock it, and the private helpers expect it to
 * be held already.
 */
#include "core/mock/import_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/base/text.h"

namespace mo::mock {

using nlohmann::json;

namespace {

// Parsing runs without exceptions: malformed text gives a discarded value, which isn't an object,
// so it yields an empty list just as a missing or non-array "identifiers" does. Elements that
// aren't strings are dropped, the rest keep their order and duplicates.
std::vector<std::string> posted_identifiers(std::string_view body) {
  json value = json::parse(body, nullptr, false);
  if (!value.is_object()) return {};
  auto it = value.find("identifiers");
  if (it == value.end() || !it->is_array()) return {};
  std::vector<std::string> ids;
  for (const json& id : *it)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

}  // namespace

ImportService::ImportService(int64_t project_id) : project_id_(project_id) {}

void ImportService::library_has(const std::string& ident, int64_t paper_id) {
  std::lock_guard g(mu_);
  // Keys are lower-cased here and at each lookup; a key stored in its original case could never be
  // found again.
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
  // An empty list is ignored because the poll code indexes with size() - 1, which would wrap
  // around on an empty vector.
  if (!statuses.empty()) progress_ = std::move(statuses);
}

void ImportService::set_first_paper_id(int64_t id) {
  std::lock_guard g(mu_);
  next_paper_id_ = id;
}

std::vector<std::vector<std::string>> ImportService::posted() const {
  std::lock_guard g(mu_);
  return posted_;
}

// Matches against the recorded "METHOD path" texts, so the prefix must begin with the method; a
// bare path counts nothing.
size_t ImportService::count(const std::string& prefix) const {
  std::lock_guard g(mu_);
  return static_cast<size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
}

int64_t ImportService::remaining() const {
  std::lock_guard g(mu_);
  // Goes negative when the allowance was set with more used than the limit.
  return limit_ - used_;
}

std::vector<ImportService::Import> ImportService::imports() const {
  std::lock_guard g(mu_);
  return imports_;
}

std::vector<std::pair<std::string, int64_t>> ImportService::joined() const {
  std::lock_guard g(mu_);
  return joined_;
}

ImportService::State ImportService::state() const {
  std::lock_guard g(mu_);
  return State{imports_, joined_, used_, next_paper_id_};
}

// Call this after set_progress: finished is expressed as a poll count equal to the present number
// of statuses, so a longer list set afterwards would put the restored imports back in the middle
// of it.
void ImportService::restore(const State& state) {
  std::lock_guard g(mu_);
  imports_ = state.imports;
  for (Import& im : imports_) im.polls = progress_.size();
  joined_ = state.joined;
  // Adds to the library without clearing it, so papers given at set-up stay; for the same
  // identifier the kept paper id wins.
  for (const auto& [ident, paper] : joined_) library_[text::ascii_lower(ident)] = paper;
  used_ = state.used;
  // The larger value wins, so ids already handed out in the kept run aren't issued again, and a
  // higher start set beforehand still holds.
  next_paper_id_ = std::max(next_paper_id_, state.next_paper_id);
}

void ImportService::note_request(std::string_view method, std::string_view path, std::string_view body) {
  std::lock_guard g(mu_);
  note_locked(method, path, body);
}

// The caller must hold the mutex. An import post is recorded even when it is later refused or its
// body is unusable; in the latter case an empty list is added, keeping one entry per post.
void ImportService::note_locked(std::string_view method, std::string_view path, std::string_view body) {
  seen_.push_back(std::string(method) + " " + std::string(path));
  if (method == "POST" && path == "/projects/" + std::to_string(project_id_) + "/imports")
    posted_.push_back(posted_identifiers(body));
}

// Reads the allowance without locking, so the caller must hold the mutex. Callers that embed it in
// a larger reply parse the text back into JSON, or it would appear there as a quoted string.
std::string ImportService::allowance_json_text() const {
  return json{{"limit", limit_},       {"used", used_},
              {"remaining", limit_ - used_}, {"in_progress", 0},
              {"in_progress_limit", 10}, {"oldest_drops_out_at", "2030-01-01T00:00:00Z"}}
      .dump();
}

std::optional<MockResponse> ImportService::answer(std::string_view method, std::string_view path,
                                                  std::string_view body) {
  const std::string project = "/projects/" + std::to_string(project_id_);
  std::lock_guard lock(mu_);
  // Recorded before routing, so requests that end in an error reply or in no reply at all are
  // counted too.
  note_locked(method, path, body);
  auto import_json = [&](const Import& im, const std::string& status) {
    return json{{"import_id", im.import_id}, {"project_id", project_id_},
                {"status", status},          {"identifier", im.identifier},
                {"paper_id", im.paper_id},   {"title", nullptr},
                {"error", nullptr},          {"counted", true},
                {"created_at", "2024-01-01T00:00:00Z"}};
  };

  if (path == "/auth/me") return json_text_response(200, me_);
  if (path == "/papers/imports" && method == "GET") {
    json list = json::array();
    // This account-wide list reports a fixed status and leaves the poll counters alone; only the
    // project's own list moves an import forward.
    for (const Import& im : imports_) list.push_back(import_json(im, "queued"));
    return json_text_response(200, json{{"imports", list}, {"allowance", json::parse(allowance_json_text())}}.dump());
  }
  if (path.starts_with("/papers/arxiv/")) {
    // 14 is the length of "/papers/arxiv/". The library is keyed by the full identifier text, so
    // "2301.00001" is looked up as "arxiv:2301.00001".
    const std::string id(path.substr(14));
    auto it = library_.find(text::ascii_lower("arxiv:" + id));
    if (it == library_.end()) return json_text_response(404, R"({"detail":"Not found"})");
    return json_text_response(200, json{{"id", it->second}, {"arxiv_id", id},
                                {"title", "A paper"}, {"created_at", "2024-01-01T00:00:00Z"}}
                               .dump());
  }
  if (path == project && method == "GET") {
    json papers = json::array();
    for (const auto& [arxiv, id] : project_)
      papers.push_back(json{{"id", id}, {"arxiv_id", arxiv}, {"title", "A paper"},
                            {"created_at", "2024-01-01T00:00:00Z"}});
    return json_text_response(200, json{{"id", project_id_}, {"name", "Project"}, {"role", "owner"},
                                {"created_at", "2024-01-01T00:00:00Z"}, {"paper_count", papers.size()},
                                {"papers", papers}, {"next_cursor", nullptr}}
                               .dump());
  }
  if (path == project + "/imports" && method == "GET") {
    json list = json::array();
    for (Import& im : imports_) {
      // The index stops at the last status. With {"queued", "chunked"} the first poll has polls 0
      // and gives "queued", the second gives "chunked", and the third takes min(2, 1) and stays
      // there.
      const std::string& status = progress_[std::min(im.polls, progress_.size() - 1)];
      ++im.polls;
      list.push_back(import_json(im, status));
    }
    return json_text_response(200, json{{"imports", list}, {"allowance", json::parse(allowance_json_text())}}.dump());
  }
  if (path == project + "/imports" && method == "POST") {
    std::vector<std::string> ids = posted_identifiers(body);
    // The whole post is priced before anything changes, so a refusal leaves no partial import.
    // With limit 100 and 99 used, two unknown identifiers need 2 against 1 remaining and get the
    // 429; identifiers already in the library cost nothing.
    int64_t needed = 0;
    for (const std::string& id : ids) needed += !library_.contains(text::ascii_lower(id));
    if (needed > limit_ - used_)
      return json_text_response(429, json{{"detail", "Import allowance exceeded"}, {"limit", limit_},
                                  {"used", used_}, {"remaining", limit_ - used_},
                                  {"requested", needed}}
                                 .dump());
    json items = json::array();
    auto join = [&](const std::string& id, int64_t paper) {
      // Compared by paper id, so two identifiers of one paper join once, under the text that came
      // first.
      if (std::none_of(joined_.begin(), joined_.end(), [&](const auto& j) { return j.second == paper; }))
        joined_.emplace_back(id, paper);
    };
    for (const std::string& id : ids) {
      auto known = library_.find(text::ascii_lower(id));
      if (known != library_.end()) {
        items.push_back(json{{"identifier", id}, {"status", "already_in_library"},
                             {"paper_id", known->second}, {"counted", false}});
        join(id, known->second);
        continue;
      }
      const int64_t paper = next_paper_id_++;
      // Stored at once, so a repeat of the identifier later in the same post is found as already
      // in the library and isn't charged again.
      library_[text::ascii_lower(id)] = paper;
      ++used_;
      // Import ids are the position in the list counted from 1; the size is read before the new
      // entry is added. Nothing removes entries singly, so the numbers stay unique.
      imports_.push_back(Import{static_cast<int64_t>(imports_.size() + 1), id, paper, 0});
      join(id, paper);
      items.push_back(json{{"identifier", id}, {"status", "added"}, {"paper_id", paper},
                           {"counted", true}});
    }
    return json_text_response(200, json{{"imports", items}, {"skipped", json::array()},
                                {"allowance", json::parse(allowance_json_text())}}
                               .dump());
  }
  return std::nullopt;
}

}  // namespace mo::mock
