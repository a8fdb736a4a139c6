// The main job, end to end, in the test-mock program exactly as `make run`
// starts it (its own mock service, signed in to the mock account): a folder
// of the user's PDFs and files is linked to the mock project through the
// page commands, its PDFs are identified, imported and followed until they
// are added, the project comes back as a mirror under "Morsella", and the
// "Files" folder syncs both ways, while the user's own PDFs stay as they
// were. Then the real program, in the same home folder, finds none of it.
// The mock service's kept state starts as a pipe (a user's mistake): the
// program sets it aside, says so, and keeps its state in a file of its own.
// Prints "PASS id" or "FAIL id: why" per check, as scripts/smoke does.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/app/core.h"
#include "core/base/crypto.h"
#include "core/base/sqlite.h"
#include "core/engine/pdf_entries.h"
#include "gui/gui_harness.h"
#include "support/http_fixture.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/test_pdf.h"

namespace mo::testing::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int64_t kProject = 7;
// The real program's files, as if its user had run it before.
constexpr std::string_view kRealId = "com.morsella.desktop";
constexpr std::string_view kRealWindowState = R"({"x":10,"y":20,"width":1111,"height":777,"maximized":false})";

TempDir* g_dir = nullptr;
// The test-mock program's data folder, and what it logged while it set up.
fs::path g_mock_data;
std::string g_setup_log;
std::map<std::string, std::string> g_pdf_hashes;  // the user's PDFs before the run
int g_failures = 0;

fs::path folder() { return *g_dir / "Reading"; }
fs::path data_home() { return g_get_user_data_dir(); }
fs::path real_data_dir() { return data_home() / std::string(kRealId); }

void report(std::string_view id, const std::optional<std::string>& failure) {
  if (failure) {
    std::printf("FAIL %.*s: %s\n", static_cast<int>(id.size()), id.data(), failure->c_str());
    ++g_failures;
  } else {
    std::printf("PASS %.*s\n", static_cast<int>(id.size()), id.data());
  }
  std::fflush(stdout);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string hash_of(const fs::path& p) { return crypto::sha256_hex(read_file(p)); }

// A page command from the program's own page; its reply as JSON, or the
// rejection as {"error": …}.
json invoke(std::string_view command, const json& args = json::object()) {
  std::string error;
  std::string text = run_js("try { return await window.__MO_BRIDGE__.invoke(" + json(command).dump() +
                                ", " + args.dump() + "); } catch (e) { return {error: e}; }",
                            &error);
  if (!error.empty()) return json{{"error", error}};
  return json::parse(text, nullptr, false);
}

// The mock service, reached as another device of the same account would.
struct Service {
  std::string host;
  int port = 0;
  HeaderList bearer{{"Authorization", "Bearer another-device"}};

  std::optional<json> get(const std::string& path) const {
    auto r = client_get(host, port, path, bearer);
    if (!r || r->status != 200) return std::nullopt;
    return json::parse(r->body, nullptr, false);
  }
  // The service's copy of a project file, if it has one.
  std::optional<std::string> file(const std::string& path) const {
    auto link = get("/api/projects/7/files/download-url?path=" + query_encode(path));
    if (!link || !link->contains("url")) return std::nullopt;
    const std::string url = (*link)["url"];
    auto r = client_get(host, port, url.substr(url.find('/', url.find("//") + 2)));
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
  }
  // Uploads as the service's own pages would: an upload address, then the form.
  bool upload(const std::string& path, const std::string& bytes) const {
    auto r = client_post(host, port, "/api/projects/7/files/upload-url", bearer, json{{"path", path}}.dump(),
                         "application/json");
    if (!r || r->status != 200) return false;
    json link = json::parse(r->body, nullptr, false);
    const std::string url = link.value("url", "");
    std::vector<FormPart> form;
    for (const auto& [key, value] : link["fields"].items())
      form.push_back({key, "", "", value.get<std::string>()});
    form.push_back({"file", fs::path(path).filename().string(), "application/octet-stream", bytes});
    auto stored = client_post_form(host, port, url.substr(url.find('/', url.find("//") + 2)), form);
    return stored && stored->status / 100 == 2;
  }
};

Service service() {
  const url::Url& site = shell().environment.site_url;
  return Service{site.host, site.effective_port()};
}

// Waits on the main loop until `check` gives no failure; the last failure when time runs out.
std::optional<std::string> within(std::chrono::milliseconds limit,
                                  const std::function<std::optional<std::string>()>& check) {
  std::optional<std::string> last = check();
  pump_until([&] { return !(last = check()); }, limit);
  return last;
}

std::optional<std::string> pdf_states(int64_t link, const std::set<std::string>& want_added) {
  std::string seen;
  size_t added = 0;
  for (const engine::PdfEntry& e : engine::load_pdf_entries(*shell().core->store, link)) {
    seen += std::string(e.path()) + "=" + std::to_string(static_cast<int>(e.record.state)) + " ";
    if (e.record.state == sync::PdfState::Added && want_added.contains(std::string(e.path()))) ++added;
  }
  if (added == want_added.size()) return std::nullopt;
  return "PDF states (3 is added): " + seen;
}

TEST(FolderSyncRun, TheMainJob) {
  // The pipe in place of the kept state held nothing up.
  report("mock_state_pipe_set_aside", [&]() -> std::optional<std::string> {
    const std::string said =
        "the mock service's kept state was set aside as mock-service.json.unreadable (it is not a "
        "regular file); it starts empty";
    if (g_setup_log.find(said) == std::string::npos) return "the set-up said: " + g_setup_log;
    if (!fs::is_fifo(g_mock_data / "mock-service.json.unreadable")) return std::string("the pipe is not where it was set aside");
    return std::nullopt;
  }());
  // The program's own sync page, where the commands below come from.
  ASSERT_TRUE(load_and_wait("mo-app://localhost/index.html#/sync"));
  report("signed_in_to_the_mock_account", within(20s, [] () -> std::optional<std::string> {
           json state = invoke("session_state");
           if (state.value("state", "") == "signed_in") return std::nullopt;
           return "session: " + state.dump();
         }));

  json link = invoke("sync_create_link", {{"projectId", kProject},
                                          {"folder", folder().string()},
                                          {"options", {{"add_pdfs", true}, {"mirror", true}, {"files", true}}}});
  const int64_t link_id = link.value("id", int64_t{0});
  report("folder_linked", link_id > 0 ? std::nullopt : std::optional<std::string>("reply: " + link.dump()));
  ASSERT_GT(link_id, 0);

  const std::set<std::string> pdfs = {"2301.12345.pdf", "notes/scattering.pdf", "report.pdf"};
  report("imports_posted_and_followed_to_added", within(60s, [&] { return pdf_states(link_id, pdfs); }));
  report("service_holds_the_imports", [&]() -> std::optional<std::string> {
    auto imports = service().get("/api/projects/7/imports");
    if (!imports) return "no import list";
    std::set<std::string> ids;
    for (const json& im : (*imports)["imports"]) ids.insert(im.value("identifier", ""));
    const std::set<std::string> want = {"arxiv:2301.12345", "doi:10.5555/mock.page", "doi:10.5555/mock.info"};
    if (ids != want) return "imports: " + imports->dump();
    return std::nullopt;
  }());

  report("project_mirrored_under_morsella", within(60s, [&]() -> std::optional<std::string> {
           const fs::path papers = folder() / "Morsella" / "Papers";
           std::error_code ec;
           size_t with_text = 0;
           for (const auto& entry : fs::directory_iterator(papers, ec))
             with_text += fs::exists(entry.path() / "paper.md");
           // The two papers the project had, and the three the folder added.
           if (with_text == 5 && fs::exists(folder() / "Morsella" / "references.bib")) return std::nullopt;
           return "paper folders with their text: " + std::to_string(with_text);
         }));

  report("local_file_reached_the_service", within(30s, [&]() -> std::optional<std::string> {
           auto bytes = service().file("plan.txt");
           if (bytes == std::optional<std::string>("my own plan\n")) return std::nullopt;
           return "the service has: " + bytes.value_or("(nothing)");
         }));

  // Both ways at once: a file added on the service and one put into Files/.
  ASSERT_TRUE(service().upload("shared/from the service.txt", "written elsewhere\n"));
  write_file(folder() / "Files" / "later.txt", "added while linked\n");
  invoke("sync_now", {{"linkId", link_id}});
  report("service_file_arrived", within(30s, [&]() -> std::optional<std::string> {
           const fs::path got = folder() / "Files" / "shared" / "from the service.txt";
           if (fs::exists(got) && read_file(got) == "written elsewhere\n") return std::nullopt;
           return std::string("not in Files/shared yet");
         }));
  report("file_put_into_files_reached_the_service", within(30s, [&]() -> std::optional<std::string> {
           if (service().file("later.txt") == std::optional<std::string>("added while linked\n")) return std::nullopt;
           return std::string("later.txt is not on the service");
         }));

  report("mock_state_kept_in_a_file", fs::is_regular_file(g_mock_data / "mock-service.json")
                                         ? std::nullopt
                                         : std::optional<std::string>("no kept state after the imports"));
  report("users_pdfs_unchanged", [&]() -> std::optional<std::string> {
    for (const auto& [rel, hash] : g_pdf_hashes)
      if (!fs::exists(folder() / rel) || hash_of(folder() / rel) != hash) return rel + " changed";
    return std::nullopt;
  }());
  // The sync folders page, opened afresh, shows the linked folder.
  ASSERT_TRUE(load_and_wait("mo-app://localhost/index.html?shown#/sync"));
  EXPECT_TRUE(pump_until([] { return run_js("return document.body.innerText").find("Reading") != std::string::npos; }));
  screenshot(results_dir() / "folder-sync-run.png");
}

// The user's folder: PDFs identified by a name, a first page and Info
// strings, and a file of their own in Files/.
void make_users_folder() {
  const std::string plain = test::pdf_with_pages({"BT /F1 12 Tf 72 720 Td (A draft without ids) Tj ET"});
  write_file(folder() / "2301.12345.pdf", plain);
  write_file(folder() / "notes" / "scattering.pdf",
             test::pdf_with_pages({"BT /F1 12 Tf 72 720 Td (Published as doi:10.5555/mock.page) Tj ET"}));
  test::PdfBuilder b;
  b.add_page({"BT /F1 12 Tf 72 720 Td (A report) Tj ET"});
  b.set_trailer("Info", "<< /Title (A report) /Subject (doi:10.5555/mock.info) >>");
  write_file(folder() / "report.pdf", b.write());
  write_file(folder() / "Files" / "plan.txt", "my own plan\n");
  for (const char* rel : {"2301.12345.pdf", "notes/scattering.pdf", "report.pdf"})
    g_pdf_hashes[rel] = hash_of(folder() / rel);
}

// After the test-mock program: the real program's files are as its user
// left them, nothing made the test-mock program the handler of morsella:
// links, and the real program itself, run in the same home, lists no paper
// and no link.
void check_the_real_program(const char* program) {
  report("real_programs_folders_untouched", [&]() -> std::optional<std::string> {
    if (read_file(real_data_dir() / "window-state.json") != kRealWindowState) return "its window state changed";
    for (const auto& entry : fs::directory_iterator(real_data_dir()))
      if (entry.path().filename() != "window-state.json") return entry.path().string() + " appeared";
    if (fs::exists(fs::path(g_get_user_cache_dir()) / std::string(kRealId))) return std::string("its cache appeared");
    if (fs::exists(data_home() / "applications" / "morsella-url-handler.desktop"))
      return std::string("the morsella: handler was registered");
    if (read_file(fs::path(g_get_user_config_dir()) / "mimeapps.list").find("morsella") != std::string::npos)
      return std::string("mimeapps.list names a morsella: handler");
    return std::nullopt;
  }());

  // The real program talks to the live service: run it only with no network at all.
  if (std::system("unshare -n true 2>/dev/null") != 0) {
    std::printf("SKIP real_program_lists_nothing_of_the_mock: no network namespace here\n");
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("unshare", "unshare", "-n", program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path db = real_data_dir() / "morsella.db";
  bool opened = false;
  for (int i = 0; i < 300 && !opened; ++i) {
    opened = fs::exists(db);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);  // its set-up finishes and its first page shows
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  report("real_program_lists_nothing_of_the_mock", [&]() -> std::optional<std::string> {
    if (!opened) return std::string("the real program did not open its library");
    auto conn = sql::Connection::open_read_only(db.string());
    if (!conn) return std::string("its library cannot be read");
    for (const char* table : {"papers", "sync_links", "bundles"}) {
      auto stmt = conn->prepare(std::string("SELECT count(*) FROM ") + table);
      if (!stmt || !stmt->step().value_or(false)) return std::string(table) + " cannot be read";
      if (stmt->get_i64(0).value_or(-1) != 0) return std::string(table) + " is not empty";
    }
    return std::nullopt;
  }());
}

}  // namespace
}  // namespace mo::testing::gui

int main(int argc, char** argv) {
  using namespace mo::testing;
  TempDir dir;
  gui::g_dir = &dir;
  gui::make_users_folder();
  gui::write_file(gui::real_data_dir() / "window-state.json", gui::kRealWindowState);
  std::unique_ptr<StderrCapture> setup_log;
  int rc = gui::run_gui_tests(
      argc, argv, std::nullopt,
      [&setup_log](mo::shell::Shell&) {
        gui::g_setup_log = setup_log->text();
        setup_log.reset();
        std::fputs(gui::g_setup_log.c_str(), stderr);
      },
      [&setup_log](mo::shell::Shell& s) {
        gui::g_mock_data = gui::data_home() / s.app_id;
        std::filesystem::create_directories(gui::g_mock_data);
        ::mkfifo((gui::g_mock_data / "mock-service.json").c_str(), 0600);
        setup_log = std::make_unique<StderrCapture>();
      });
  gui::check_the_real_program(MO_DESKTOP_PROGRAM);
  return rc != 0 || gui::g_failures > 0 ? 1 : 0;
}
