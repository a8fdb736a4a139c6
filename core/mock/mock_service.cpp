/*
 * Answers requests to the mock site that depend on state: file routes, the project and its papers,
 * imports and the plain pages. MockService::answer chooses the branch, and an empty result leaves
 * the request to the caller, which has the fixed API to fall back on. The project's papers are not
 * stored as records but rebuilt from what imports_ has joined. After a successful POST or DELETE
 * the imports and files are written to the state file, if keep_state_in has named one; it reads
 * that file back at the start of a later run.
 */
#include "core/mock/mock_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <initializer_list>

#include "core/base/crypto.h"
#include "core/base/fd.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mock/mock_config.h"
#include "core/mock/mock_figure.h"
#include "core/mock/mock_pages.h"

namespace mo::mock {

namespace {

using json::SortedJson;

// Requests for this paper's own routes are not answered from the records here but passed on, and
// project_papers skips this id among the joined papers because it adds the record itself.
constexpr int64_t kFixedPaperId = 1;
constexpr std::string_view kFixedPaperArxivId = "2301.00001";

// The last column of the table is (700 / wavelength)^4, rounded: for 450 nm that is about 5.9. The
// bars in mock_figure.cpp repeat these four numbers, so both must change together. The link
// "images/fig1.png" likewise has to match the segments that answer_api compares before it serves
// the chart.
constexpr std::string_view kRichTranscript =
    "# Why the sky is blue: Rayleigh's law in numbers\n"
    "\n"
    "C. Author, D. Author\n"
    "\n"
    "## Rayleigh's law\n"
    "\n"
    "Light scattered by particles much smaller than its wavelength follows Rayleigh's law: the "
    "scattered intensity grows as the inverse fourth power of the wavelength, "
    "$I \\propto \\lambda^{-4}$.\n"
    "\n"
    "## Blue against red\n"
    "\n"
    "Comparing blue light at 450 nm with red light at 700 nm:\n"
    "\n"
    "$$\n"
    "\\frac{I_{450}}{I_{700}} = \\left(\\frac{700}{450}\\right)^{4} \\approx 5.9\n"
    "$$\n"
    "\n"
    "## Measurements\n"
    "\n"
    "| Colour | Wavelength (nm) | Relative intensity |\n"
    "|---|---|---|\n"
    "| Violet | 400 | 9.4 |\n"
    "| Blue | 450 | 5.9 |\n"
    "| Green | 530 | 3.0 |\n"
    "| Red | 700 | 1.0 |\n"
    "\n"
    "![Figure 1: relative intensity of scattered light by colour](images/fig1.png)\n"
    "\n"
    "## Conclusion\n"
    "\n"
    "Violet scatters most of all, but the eye is more sensitive to blue, so the sky looks blue.\n";

MockResponse html(std::string body) {
  return MockResponse{std::move(body), "text/html; charset=utf-8", 200};
}

MockResponse not_found() { return json_response(404, SortedJson{{"detail", "Not found"}}); }

// The path's segments with leading and trailing "/" removed.
std::vector<std::string_view> path_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> out;
  // "/" has nothing left once its slashes are gone; the empty list is what answer_page takes for
  // the home page.
  if (path.empty()) return out;
  for (std::string_view part : text::split_any(path, "/")) out.push_back(part);
  return out;
}

// A paper or project id as a path writes it: digits only, 1 or more.
std::optional<int64_t> id_segment(std::string_view s) {
  // Fifteen digits always fit an int64_t, so longer text is refused before it is parsed. "0"
  // passes this test and is refused below.
  if (s.empty() || s.size() > 15 || !std::all_of(s.begin(), s.end(), text::is_ascii_digit))
    return std::nullopt;
  auto id = text::parse_i64_strict(s);
  if (!id || *id < 1) return std::nullopt;
  return id;
}

SortedJson rich_paper_json() {
  return SortedJson{{"abstract",
                     "How the colour of the sky follows from the inverse fourth power of the "
                     "wavelength, with the numbers in a table and a figure."},
                    {"arxiv_id", mock_rich_paper_arxiv_id},
                    {"authors", "C. Author, D. Author"},
                    {"categories", "physics.ao-ph"},
                    {"citation_count", 0},
                    {"created_at", mock_time_stamp},
                    {"id", mock_rich_paper_id},
                    {"source", "arxiv"},
                    {"title", mock_rich_paper_title}};
}

// The record of a paper an import added, made from its identifier text.
SortedJson imported_paper_json(int64_t id, std::string_view identifier) {
  const bool arxiv = text::starts_with_ci(identifier, "arxiv:");
  // The part after the first colon: "arxiv:2301.12345" gives "2301.12345" and the title "Imported
  // paper arXiv 2301.12345". Without a colon, find gives npos, adding 1 wraps to 0, and the whole
  // identifier is kept.
  const std::string_view value = identifier.substr(std::min(identifier.find(':') + 1, identifier.size()));
  SortedJson paper{{"abstract", fmt::format("The mock service added this paper for {}.", identifier)},
                   {"authors", "M. Author"},
                   {"citation_count", 0},
                   {"created_at", mock_time_stamp},
                   {"id", id},
                   {"source", arxiv ? "arxiv" : "doi"},
                   {"title", fmt::format("Imported paper {} {}", arxiv ? "arXiv" : "DOI", value)}};
  // The record carries just one of the two keys. Whatever does not start with "arxiv:" is filed as
  // a DOI.
  paper[arxiv ? "arxiv_id" : "doi"] = value;
  return paper;
}

// Reduces a JSON record to what the pages show. Text members are checked for their type first,
// because converting a null to a string would throw; a missing or null member becomes empty text.
PagePaper page_paper(const SortedJson& record) {
  auto text_of = [&](const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return PagePaper{record.value("id", int64_t{0}), text_of("title"), text_of("authors"), text_of("abstract")};
}

}  // namespace

std::string_view mock_rich_transcript_text() { return kRichTranscript; }

// Sets up the starting state: the two built-in papers are registered with imports_ under their
// arXiv identifiers, then the account data, the allowance and the first id for imported papers are
// set. The callback given to files_ reads base_url_ through `this`, so it depends on this object
// staying where it is.
MockService::MockService(std::string base_url)
    : base_url_(std::move(base_url)),
      imports_(mock_project_id),
      files_(mock_project_id, "/api", [this](std::string_view path) {
        // Trailing slashes are dropped from the base so that a path beginning with "/" joins with
        // a single one: "host/" and "/x" give "host/x".
        std::string_view base = base_url_;
        while (base.ends_with('/')) base.remove_suffix(1);
        return std::string(base) + std::string(path);
      }) {
  imports_.library_has(fmt::format("arxiv:{}", kFixedPaperArxivId), kFixedPaperId);
  imports_.library_has(fmt::format("arxiv:{}", mock_rich_paper_arxiv_id), mock_rich_paper_id);
  imports_.set_me(json::to_compact(SortedJson{{"id", 1}, {"mcp_request_limit", 100}, {"plan_tier", "free"}}));
  imports_.set_allowance(50, 2);
  // A new import is being prepared at its first poll and ready at its second.
  imports_.set_progress({"fetching", "chunked"});
  imports_.set_first_paper_id(mock_first_imported_paper_id);
}

std::vector<SortedJson> MockService::project_papers() const {
  // The two built-in papers come first, followed by the joined ones in the order imports_ gives
  // them. An import that led to a built-in paper is joined under that paper's id, so it is skipped
  // here; otherwise the paper would be listed and counted twice.
  std::vector<SortedJson> papers{mock_paper_json(), rich_paper_json()};
  for (const auto& [identifier, id] : imports_.joined()) {
    if (id == kFixedPaperId || id == mock_rich_paper_id) continue;
    papers.push_back(imported_paper_json(id, identifier));
  }
  return papers;
}

std::optional<SortedJson> MockService::paper_record(int64_t id) const {
  // The list is built anew for this call, so the matching record can be moved out of it without
  // touching any kept state.
  for (SortedJson& p : project_papers())
    if (p.value("id", int64_t{0}) == id) return std::move(p);
  return std::nullopt;
}

// The file routes are tried first, so a path that both files_ and the "/api" branch could take
// goes to files_. The second test asks for "/api" itself or "/api/", so "/apix" counts as a page.
// Pages need no sign-in and return at once, without reaching the save below.
std::optional<MockResponse> MockService::answer(const MockRequest& request) {
  std::optional<MockResponse> reply;
  if (auto route = files_.route(request.method, request.path)) {
    // The storage addresses are presigned; the API's own routes want a sign-in.
    const bool storage = *route == FilesRoute::Storage || *route == FilesRoute::Object;
    if (!storage && !request.has_bearer()) return std::nullopt;  // the fixed API's 401
    reply = files_.answer(*route, request);
  } else if (request.path == "/api" || request.path.starts_with("/api/")) {
    if (!request.has_bearer()) return std::nullopt;
    reply = answer_api(request);
  } else {
    return answer_page(request);
  }
  // Only a reply in the 200s to a POST or DELETE leads to a save: 201 / 100 is 2, while a 409
  // gives 4 and leaves the file as it was. The save comes after the change and before the reply is
  // handed back.
  if (reply && reply->status / 100 == 2 && (request.method == "POST" || request.method == "DELETE"))
    save_state();
  return reply;
}

// ---------------------------------------------------------------- kept state

namespace {

// Writes the layout that read_state checks member by member, so a change here needs the same
// change there, and a new version number if old files no longer fit.
SortedJson state_json(const ImportService::State& imports, const std::map<std::string, ServedFile>& files) {
  SortedJson out{{"next_paper_id", imports.next_paper_id}, {"used", imports.used}, {"version", 1}};
  SortedJson list = SortedJson::array();
  for (const ImportService::Import& im : imports.imports)
    list.push_back(SortedJson{{"identifier", im.identifier}, {"import_id", im.import_id}, {"paper_id", im.paper_id}});
  out["imports"] = std::move(list);
  SortedJson joined = SortedJson::array();
  // Each joined paper is a two-element array, identifier first, which keeps the order of the list;
  // an object keyed by identifier would be sorted instead.
  for (const auto& [ident, id] : imports.joined) joined.push_back(SortedJson::array({ident, id}));
  out["joined"] = std::move(joined);
  SortedJson kept = SortedJson::array();
  for (const auto& [path, f] : files) {
    // File contents can be any bytes while JSON strings must be valid UTF-8, so they are written
    // as base64url text.
    SortedJson file{{"bytes", crypto::base64url_encode(f.bytes)}, {"path", path}};
    file["last_modified"] = f.last_modified ? SortedJson(*f.last_modified) : SortedJson(nullptr);
    kept.push_back(std::move(file));
  }
  out["files"] = std::move(kept);
  return out;
}

// Holds a state that has been read in full but not yet applied. A file that fails halfway is
// thrown away with it, and the running service is not left with half of its contents.
struct KeptState {
  ImportService::State imports;
  std::vector<std::pair<std::string, ServedFile>> files;
};

// What `state_json` wrote, read back with every member of the type it was
// written with: a file of another shape is not used at all.
Result<KeptState, std::string> read_state(std::string_view text) {
  // With exceptions off, text that is not JSON gives a discarded value. That is no object, so the
  // version test below refuses it like any other wrong shape.
  SortedJson j = SortedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  auto member = [](const SortedJson& o, const char* key) -> const SortedJson* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  // Takes integers only: a number written as 3.0, a string or a missing member all give nothing.
  auto integer = [&](const SortedJson& o, const char* key) -> std::optional<int64_t> {
    const SortedJson* v = member(o, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<int64_t>();
  };
  auto text_of = [&](const SortedJson& o, const char* key) -> std::optional<std::string> {
    const SortedJson* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  // A list the file may leave out; nullptr when it holds something else.
  const SortedJson empty = SortedJson::array();
  auto list = [&](const char* key) -> const SortedJson* {
    const SortedJson* v = member(j, key);
    if (!v) return &empty;
    return v->is_array() ? v : nullptr;
  };
  // A missing version gives an empty optional, which also differs from 1, so it is refused as
  // well.
  if (!j.is_object() || integer(j, "version") != 1) return fail(std::string("not a kept state of version 1"));
  KeptState kept;
  auto next = integer(j, "next_paper_id");
  auto used = integer(j, "used");
  if (!next || !used) return fail(std::string("its counters are missing"));
  kept.imports.next_paper_id = *next;
  kept.imports.used = *used;
  const SortedJson* imports = list("imports");
  const SortedJson* joined = list("joined");
  const SortedJson* files = list("files");
  if (!imports || !joined || !files) return fail(std::string("a list of it is not a list"));
  for (const SortedJson& im : *imports) {
    auto ident = text_of(im, "identifier");
    auto id = integer(im, "import_id");
    auto paper = integer(im, "paper_id");
    if (!ident || !id || !paper) return fail(std::string("an import is incomplete"));
    // The last member is not in the file, so a restored import starts with 0 there.
    kept.imports.imports.push_back(ImportService::Import{*id, *ident, *paper, 0});
  }
  for (const SortedJson& pair : *joined) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_number_integer())
      return fail(std::string("a paper of the project is incomplete"));
    kept.imports.joined.emplace_back(pair[0].get<std::string>(), pair[1].get<int64_t>());
  }
  for (const SortedJson& file : *files) {
    auto path = text_of(file, "path");
    auto bytes = text_of(file, "bytes");
    std::optional<std::string> decoded = bytes ? crypto::base64url_decode(*bytes) : std::nullopt;
    const SortedJson* modified = member(file, "last_modified");
    // The time may be absent, null or a string. The first two both give an empty optional below;
    // another type makes the whole file unusable.
    if (!path || !decoded || (modified && !modified->is_string() && !modified->is_null()))
      return fail(std::string("a project file is incomplete"));
    kept.files.emplace_back(*path, ServedFile{std::move(*decoded), text_of(file, "last_modified")});
  }
  return kept;
}

}  // namespace

namespace {

// Moves an unusable kept state out of the way under the first free name of
// "{file}.unreadable", "{file}.unreadable.2", ...: one set aside before is
// never replaced. The name it took, or the system's text for why it stayed.
Result<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path aside = file.string() + ".unreadable";
    if (n > 1) aside += fmt::format(".{}", n);
    // RENAME_NOREPLACE has the kernel check for the name and rename in one step, so a file that
    // appears in between is not overwritten. EEXIST moves on to the next number; any other error,
    // such as a file system without this flag, ends the search at once.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  // All 100 names are taken, and the unusable file stays where it is.
  return fail(errno_text(EEXIST));
}

}  // namespace

// A failure result is a message to pass on, not always a sign that nothing will be kept. Once an
// unusable file has been moved aside, state_file_ still names the old path, which is now free, and
// the next save writes there. The lock keeps a save from running while the state is being
// restored.
Result<Unit, std::string> MockService::keep_state_in(std::filesystem::path file) {
  std::lock_guard g(state_mu_);
  state_file_ = file;
  std::string text;
  int err = 0;
  std::string why;
  if (!read_whole_file(file.c_str(), text, err)) {
    // No file yet is the normal first run: the service keeps its starting state, and the first
    // save creates the file.
    if (err == ENOENT) return Unit{};
    // EINVAL is let through here because it is taken to mean something other than a regular file,
    // which is then moved aside like unreadable contents.
    if (err != EINVAL) return fail(fmt::format("the mock service's kept state cannot be read: {}", errno_text(err)));
    why = "it is not a regular file";
  } else if (auto kept = read_state(text)) {
    // Reached only once read_state has accepted the whole file, so imports and files are put back
    // together.
    imports_.restore(kept->imports);
    for (auto& [path, served] : kept->files) files_.put(path, std::move(served.bytes), std::move(served.last_modified));
    return Unit{};
  } else {
    why = kept.error();
  }
  auto aside = set_aside(file);
  if (!aside) {
    // Left where it is, and not written over this run either.
    state_file_.reset();
    return fail(fmt::format("the mock service's kept state is unusable ({}) and could not be set aside ({}); "
                            "it starts empty and keeps nothing this run",
                            why, aside.error()));
  }
  return fail(fmt::format("the mock service's kept state was set aside as {} ({}); it starts empty",
                          aside->filename().string(), why));
}

void MockService::save_state() {
  // The lock is held from reading the state until the file is replaced. Two requests that save at
  // once therefore write one after the other, and the later write also holds the later state.
  std::lock_guard g(state_mu_);
  if (!state_file_) return;
  const std::string text = json::to_compact(state_json(imports_.state(), files_.files()));
  // The file is readable and writable by its owner only. A failed write is just logged: the change
  // is already made in memory, and the client still gets its successful reply.
  if (auto kept = replace_file(*state_file_, text, 0600); !kept)
    logf("the mock service's state could not be kept: {}", kept.error());
}

// The method is not looked at. Anything but the known pages gives no reply, and the caller decides
// what to send. Slashes at the ends are ignored, so "/papers/1/" is the same page as "/papers/1".
std::optional<MockResponse> MockService::answer_page(const MockRequest& request) const {
  const std::vector<std::string_view> s = path_segments(request.path);
  const PagePaper featured = page_paper(rich_paper_json());
  if (s.empty()) return html(mock_home_page(featured, mock_project_id, mock_project_name));
  if (s.size() == 1 && s[0] == "releases") return html(mock_release_notes_page());
  if (s.size() != 2) return std::nullopt;
  auto id = id_segment(s[1]);
  if (!id) return std::nullopt;
  if (s[0] == "papers") {
    // Imported papers are found as well, because the record comes from the same list that the
    // project page shows.
    auto record = paper_record(*id);
    if (!record) return std::nullopt;
    return html(mock_paper_page(page_paper(*record), mock_project_id, mock_project_name));
  }
  if (s[0] == "projects" && *id == mock_project_id) {
    std::vector<PagePaper> papers;
    for (const SortedJson& p : project_papers()) papers.push_back(page_paper(p));
    return html(mock_project_page(mock_project_id, mock_project_name, papers));
  }
  return std::nullopt;
}

// Runs only after answer() has seen a bearer header. The routes that need the current list of
// papers are matched here from the project down to single papers, and what none of them takes goes
// to imports_ at the end.
std::optional<MockResponse> MockService::answer_api(const MockRequest& request) {
  const std::vector<std::string_view> s = mock_api_segments(request.path);
  auto is = [&s](std::initializer_list<std::string_view> want) {
    // The form with two end iterators also compares the lengths, so {"projects"} does not match
    // "projects/7".
    return std::equal(s.begin(), s.end(), want.begin(), want.end());
  };
  const std::string project = std::to_string(mock_project_id);
  // Every method other than POST and DELETE is treated as a read, so a HEAD request matches the
  // same routes as a GET.
  const bool get = request.method != "POST" && request.method != "DELETE";

  if (get && is({"projects"})) {
    SortedJson item{{"created_at", mock_time_stamp},
                    {"description", nullptr},
                    {"id", mock_project_id},
                    {"name", mock_project_name},
                    {"paper_count", project_papers().size()}};
    return json_response(200, SortedJson{{"next_cursor", nullptr},
                                         {"projects", SortedJson::array({item})},
                                         {"total", 1}});
  }
  if (get && is({"projects", project})) {
    std::vector<SortedJson> papers = project_papers();
    return json_response(200, SortedJson{{"created_at", mock_time_stamp},
                                         {"id", mock_project_id},
                                         {"name", mock_project_name},
                                         {"next_cursor", nullptr},
                                         {"paper_count", papers.size()},
                                         {"papers", papers},
                                         {"role", "owner"}});
  }
  // The fixed evidence belongs to the fixed paper alone.
  if (get && is({"projects", project, "evidence"})) {
    // Without a paper_id, or with "1", the request is left to the fixed API. Any other value gets
    // an empty list, so the fixed evidence does not show up under another paper.
    auto paper = request.param("paper_id");
    if (paper && *paper != std::to_string(kFixedPaperId))
      return json_response(200, SortedJson{{"counts", SortedJson::object()},
                                           {"items", SortedJson::array()},
                                           {"next_cursor", nullptr},
                                           {"total", 0}});
    return std::nullopt;
  }
  // The fixed paper's routes stay the fixed API's; the others are answered here.
  if (get && s.size() >= 2 && s[0] == "papers") {
    // An id that is not a plain number, like the fixed paper's own id, skips this block and ends
    // at imports_ below.
    auto id = id_segment(s[1]);
    if (id && *id != kFixedPaperId) {
      auto record = paper_record(*id);
      if (!record) return not_found();
      const bool rich = *id == mock_rich_paper_id;
      if (s.size() == 2) return json_response(200, *record);
      const std::string_view what = s[2];
      if (s.size() == 3 && what == "transcript") {
        // Papers without a written transcript get one made of the title as a heading and the
        // abstract. The text is local to this block, which is enough because the reply holds its
        // body as a string of its own.
        const std::string generic = fmt::format("# {}\n\n{}\n", record->value("title", ""),
                                                record->value("abstract", ""));
        return mock_transcript_reply(rich ? kRichTranscript : std::string_view(generic), request.query);
      }
      if (s.size() == 3 && what == "insights")
        return json_response(200, SortedJson{{"key_claims", SortedJson::array({rich ? "Blue light scatters about 5.9 times as much as red." : "A paper of the mock service."})},
                                             {"methodology", rich ? "Rayleigh's law applied to four colours." : "None."},
                                             {"paper_id", *id}});
      if (s.size() == 3 && what == "references")
        return json_response(200, SortedJson{{"index_status", "ready"},
                                             {"next_cursor", nullptr},
                                             {"references", SortedJson::array()},
                                             {"source", "mock"},
                                             {"total", 0}});
      if (s.size() == 3 && what == "citations") return json_response(200, SortedJson::array());
      if (rich && s.size() == 4 && what == "images" && s[3] == "fig1.png")
        return MockResponse{mock_chart_png(), "image/png", 200};
      return not_found();  // no PDF, no other figure
    }
  }
  // Cuts off "/api", four characters that answer() has already checked for, so "/api/x" becomes
  // "/x". A bare "/api" leaves nothing and is passed on as "/".
  std::string rest(request.path.substr(4));
  if (rest.empty()) rest = "/";
  return imports_.answer(request.method, rest, request.body);
}

}  // namespace mo::mock
