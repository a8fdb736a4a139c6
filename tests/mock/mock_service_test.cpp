// The test-mock program's service outside a smoke run, served by the real
// mock site over loopback: its pages, the imports that add papers to the
// project, the project's Files area with bodies read by their length, and
// what it refuses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>

#include "core/mock/mock_figure.h"
#include "core/mock/mock_request.h"
#include "core/mock/mock_service.h"
#include "core/mock/mock_site.h"
#include "mock/png_check.h"
#include "mock/raw_http.h"
#include "support/temp_dir.h"

namespace mo::mock::testing {
namespace {

using nlohmann::json;
using mo::testing::TempDir;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MockServiceSite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = try_start_mock_site([this](const std::string& base) {
      auto made = std::make_shared<MockService>(base);
      service = made.get();
      return made;
    });
    ASSERT_TRUE(started) << started.error().display();
    site.emplace(std::move(*started));
  }

  RawReply request(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& headers = "Authorization: Bearer t\r\n") {
    return split_reply(raw_exchange(site->port(),
                                    method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  json get_json(const std::string& target) { return json::parse(request("GET", target).body, nullptr, false); }

  MockService* service = nullptr;
  std::optional<MockSite> site;
};

TEST_F(MockServiceSite, PagesLinkToAPaperAndTheProjectWithoutScript) {
  RawReply home = request("GET", "/", "", "");
  EXPECT_EQ(home.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(home.body.find("href=\"/papers/2\""), std::string::npos);
  EXPECT_NE(home.body.find("href=\"/projects/7\""), std::string::npos);
  EXPECT_EQ(home.body.find("<script"), std::string::npos);  // no link clicked, nothing downloaded

  RawReply paper = request("GET", "/papers/2/", "", "");
  EXPECT_NE(paper.body.find("<h1>Why the sky is blue: Rayleigh&#39;s law in numbers</h1>"), std::string::npos);
  EXPECT_NE(request("GET", "/projects/7", "", "").body.find("Mock paper on Rayleigh scattering"), std::string::npos);
  EXPECT_EQ(request("GET", "/papers/99", "", "").status_line, "HTTP/1.1 404 Not Found");
  // The smoke pages and fixed routes are still there.
  EXPECT_EQ(request("GET", "/health", "", "").body, "ok");
}

TEST_F(MockServiceSite, TheRichPaperHasMathsATableAndAFigure) {
  json paper = get_json("/api/papers/2");
  EXPECT_EQ(paper["title"], mock_rich_paper_title);
  json window = get_json("/api/papers/2/transcript?offset=0");
  const std::string text = window["markdown"];
  EXPECT_EQ(text, mock_rich_transcript_text());
  EXPECT_NE(text.find("$I \\propto"), std::string::npos);
  EXPECT_NE(text.find("$$\n"), std::string::npos);
  EXPECT_NE(text.find("|---|"), std::string::npos);
  RawReply figure = request("GET", "/api/papers/2/images/fig1.png");
  EXPECT_NE(figure.head.find("Content-Type: image/png"), std::string::npos);
  EXPECT_EQ(figure.body, mock_chart_png());
  // The fixed paper stays exactly the fixed API's.
  EXPECT_EQ(get_json("/api/papers/1")["title"], "Mock paper on Rayleigh scattering");
  // Evidence of the project belongs to the fixed paper only.
  EXPECT_EQ(get_json("/api/projects/7/evidence?paper_id=2")["items"].size(), 0u);
  EXPECT_EQ(get_json("/api/projects/7/evidence?paper_id=1")["items"].size(), 1u);
}

TEST(MockFigure, IsAValidPalettePngWithItsBars) {
  auto png = decode_png(mock_chart_png());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 480u);
  EXPECT_EQ(png->height, 270u);
  EXPECT_EQ(png->colour_type, 3);
  EXPECT_EQ(png->palette.substr(0, 3), "\xff\xff\xff");
  ASSERT_EQ(png->rows.size(), 270u * 481u);
  auto pixel = [&](size_t x, size_t y) { return static_cast<int>(png->rows[y * 481 + 1 + x]); };
  EXPECT_EQ(pixel(0, 0), 0);       // white
  EXPECT_EQ(pixel(70, 200), 2);    // the first bar (violet) near its foot
  EXPECT_EQ(pixel(70, 30), 0);     // above the tallest bar
  EXPECT_EQ(pixel(390, 200), 0);   // above the short red bar
  EXPECT_EQ(pixel(390, 235), 5);   // within it
}

TEST_F(MockServiceSite, ImportsAddPapersToTheProject) {
  RawReply posted = request("POST", "/api/projects/7/imports",
                            R"({"identifiers":["arxiv:2301.12345","arxiv:2301.00002","doi:10.5555/x"]})");
  ASSERT_EQ(posted.status_line, "HTTP/1.1 200 OK");
  json items = json::parse(posted.body)["imports"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["status"], "added");
  EXPECT_EQ(items[0]["paper_id"], mock_first_imported_paper_id);
  EXPECT_EQ(items[1]["status"], "already_in_library");  // the rich paper
  EXPECT_EQ(items[1]["paper_id"], mock_rich_paper_id);

  // A new import is prepared, then ready.
  EXPECT_EQ(get_json("/api/projects/7/imports")["imports"][0]["status"], "fetching");
  EXPECT_EQ(get_json("/api/projects/7/imports")["imports"][0]["status"], "chunked");

  json project = get_json("/api/projects/7");
  ASSERT_EQ(project["papers"].size(), 4u);  // 1, 2, and the two new ones
  EXPECT_EQ(project["paper_count"], 4);
  EXPECT_EQ(project["papers"][2]["arxiv_id"], "2301.12345");
  EXPECT_EQ(project["papers"][3]["doi"], "10.5555/x");
  EXPECT_EQ(get_json("/api/projects")["projects"][0]["paper_count"], 4);
  const int64_t added = project["papers"][3]["id"];
  EXPECT_EQ(get_json("/api/papers/" + std::to_string(added))["title"], "Imported paper DOI 10.5555/x");
  EXPECT_NE(get_json("/api/papers/" + std::to_string(added) + "/transcript")["markdown"].get<std::string>().find(
                "Imported paper DOI 10.5555/x"),
            std::string::npos);
  EXPECT_EQ(request("GET", "/api/papers/" + std::to_string(added) + "/download").status_line.substr(9, 3), "404");
  // Its page exists for the window too; the lookup knows the library.
  EXPECT_EQ(request("GET", "/papers/" + std::to_string(added), "", "").status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(get_json("/api/papers/arxiv/2301.00001")["id"], 1);
}

TEST_F(MockServiceSite, FilesGoUpAndComeBackWhole) {
  // A file well beyond one read of the head, with bytes that are not text.
  std::string content(200'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  json link = json::parse(request("POST", "/api/projects/7/files/upload-url", R"({"path":"data/big.bin"})").body);
  const std::string url = link["url"];
  ASSERT_EQ(url.rfind(site->base_url() + "storage/upload?", 0), 0u) << url;
  const std::string boundary = "b0und4ry";
  std::string form;
  for (const auto& [key, value] : link["fields"].items())
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" +
            value.get<std::string>() + "\r\n";
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  RawReply stored = request("POST", url.substr(site->base_url().size() - 1), form,
                            "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
  EXPECT_EQ(stored.status_line.substr(9, 3), "204");
  EXPECT_EQ(service->files().bytes("data/big.bin"), content);

  json list = get_json("/api/projects/7/files");
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["size"], content.size());
  json down = get_json("/api/projects/7/files/download-url?path=data%2Fbig.bin");
  const std::string object = down["url"];
  EXPECT_EQ(request("GET", object.substr(site->base_url().size() - 1), "", "").body, content);

  EXPECT_EQ(request("DELETE", "/api/projects/7/files?path=data%2Fbig.bin").status_line.substr(9, 3), "204");
  EXPECT_TRUE(get_json("/api/projects/7/files")["files"].empty());
}

TEST_F(MockServiceSite, RefusalsOfBadRequests) {
  // The API wants a sign-in; the presigned storage does not, but wants its signature.
  EXPECT_EQ(request("GET", "/api/projects/7/files", "", "").status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(request("POST", "/api/projects/7/imports", R"({"identifiers":["arxiv:2301.1"]})", "").status_line,
            "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(request("GET", "/storage/object?key=x&X-Signature=wrong", "", "").status_line.substr(9, 3), "404");
  EXPECT_EQ(request("POST", "/storage/upload?X-Signature=wrong", "junk",
                    "Content-Type: multipart/form-data; boundary=zz\r\n")
                .status_line.substr(9, 3),
            "400");
  // A body announced beyond the cap is refused before it is read.
  RawReply huge = split_reply(raw_exchange(site->port(),
                                           "POST /storage/upload HTTP/1.1\r\nContent-Length: " +
                                               std::to_string(kMaxExtendedBodyBytes + 1) + "\r\n\r\n"));
  EXPECT_EQ(huge.status_line.substr(9, 3), "413");
  // Nothing was stored by any of them.
  EXPECT_TRUE(service->files().files().empty());
}

MockRequest api(std::string method, std::string path, std::string body = "") {
  MockRequest r;
  r.method = std::move(method);
  size_t q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.query = path.substr(q + 1);
  r.headers = {{"Authorization", "Bearer t"}};
  r.body = std::move(body);
  return r;
}

TEST(MockServiceState, WhatALinkedFolderAddedComesBackNextRun) {
  TempDir dir;
  const std::filesystem::path file = dir / "mock-service.json";
  {
    MockService first("http://127.0.0.1:1/");
    ASSERT_TRUE(first.keep_state_in(file));  // nothing kept yet
    ASSERT_TRUE(first.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["arxiv:2301.12345"]})")));
    first.files().put("a.txt", std::string("\0binary\xff", 8));
    first.files().put("b.txt", "bee");
    // Every change through the service is kept, with what it held before.
    ASSERT_EQ(first.answer(api("DELETE", "/api/projects/7/files?path=b.txt"))->status, 204);
  }
  MockService next("http://127.0.0.1:2/");
  ASSERT_TRUE(next.keep_state_in(file));
  ASSERT_EQ(next.project_papers().size(), 3u);
  EXPECT_EQ(next.project_papers()[2]["arxiv_id"], "2301.12345");
  EXPECT_EQ(next.files().bytes("a.txt"), std::string("\0binary\xff", 8));
  EXPECT_FALSE(next.files().bytes("b.txt"));
  // The import is finished, and a new one gets a fresh paper id.
  json imports = json::parse(next.answer(api("GET", "/api/projects/7/imports"))->body);
  EXPECT_EQ(imports["imports"][0]["status"], "chunked");
  EXPECT_EQ(imports["allowance"]["used"], 3);
  json again = json::parse(next.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["doi:10.1/x"]})"))->body);
  EXPECT_EQ(again["imports"][0]["paper_id"], mock_first_imported_paper_id + 1);
}

// Each file set aside keeps its own name: a later one never replaces it.
TEST(MockServiceState, AnUnreadableFileIsSetAsideAndTheServiceStartsEmpty) {
  TempDir dir;
  const std::filesystem::path file = dir / "mock-service.json";
  const char* bad_files[] = {"not json", R"({"version":2})", R"({"version":1,"used":1})",
                             R"({"version":1,"used":0,"next_paper_id":1001,"files":[{"path":"a","bytes":"!!"}]})"};
  int n = 0;
  for (const char* bad : bad_files) {
    std::ofstream(file) << bad;
    MockService service("http://127.0.0.1:1/");
    auto kept = service.keep_state_in(file);
    ASSERT_FALSE(kept) << bad;
    const std::string aside = "mock-service.json.unreadable" + (++n > 1 ? "." + std::to_string(n) : "");
    EXPECT_NE(kept.error().find("was set aside as " + aside + " ("), std::string::npos) << kept.error();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(service.project_papers().size(), 2u);
  }
  n = 0;
  for (const char* bad : bad_files) {
    const std::string aside = "mock-service.json.unreadable" + (++n > 1 ? "." + std::to_string(n) : "");
    EXPECT_EQ(read_text(dir / aside), bad);
  }
}

// Anything but a regular file at the name is set aside at once, never
// waited on or read: a pipe would otherwise hold the program's start for
// good. It is moved whole, nothing in it lost, and the service starts empty
// and keeps what comes next in a file of its own.
TEST(MockServiceState, WhatIsNoFileIsSetAsideWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::function<bool(const std::filesystem::path&)> still_there;
  };
  const Case cases[] = {
      {"a pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const auto& p) { return std::filesystem::is_fifo(p); }},
      {"a folder",
       [](const auto& p) {
         std::filesystem::create_directory(p);
         std::ofstream(p / "inside.txt") << "mine";
       },
       [](const auto& p) { return read_text(p / "inside.txt") == "mine"; }},
      {"a socket",
       [](const auto& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       [](const auto& p) { return std::filesystem::is_socket(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path file = dir / "mock-service.json";
    c.make(file);
    MockService service("http://127.0.0.1:1/");
    auto kept = service.keep_state_in(file);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(),
              "the mock service's kept state was set aside as mock-service.json.unreadable "
              "(it is not a regular file); it starts empty");
    EXPECT_TRUE(c.still_there(dir / "mock-service.json.unreadable"));
    EXPECT_EQ(service.project_papers().size(), 2u);
    ASSERT_TRUE(service.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["arxiv:2301.54321"]})")));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    MockService next("http://127.0.0.1:2/");
    ASSERT_TRUE(next.keep_state_in(file));
    EXPECT_EQ(next.project_papers().size(), 3u);
  }
}

// When the file cannot be moved out of the way, the error says so, and the
// file stays as it was: nothing this run writes over it.
TEST(MockServiceState, AFileThatCannotBeSetAsideIsLeftAloneAndNothingIsKept) {
  TempDir dir;
  const std::filesystem::path file = dir / "mock-service.json";
  std::ofstream(file) << "not json";
  // Every name it could be set aside under is taken.
  std::ofstream(dir / "mock-service.json.unreadable") << "an earlier one";
  for (int n = 2; n <= 100; ++n) std::ofstream(dir / ("mock-service.json.unreadable." + std::to_string(n))) << n;
  MockService service("http://127.0.0.1:1/");
  auto kept = service.keep_state_in(file);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().find("was set aside"), std::string::npos) << kept.error();
  EXPECT_NE(kept.error().find("could not be set aside (File exists)"), std::string::npos) << kept.error();
  EXPECT_NE(kept.error().find("keeps nothing this run"), std::string::npos) << kept.error();
  ASSERT_TRUE(service.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["arxiv:2301.54321"]})")));
  EXPECT_EQ(service.project_papers().size(), 3u);
  EXPECT_EQ(read_text(file), "not json");
  EXPECT_EQ(read_text(dir / "mock-service.json.unreadable"), "an earlier one");
}

// A file the service wrote itself, with one member changed to a value of
// another type: each is set aside whole and the service starts empty, as the
// program's every start would otherwise stop on it.
TEST(MockServiceState, AWrongTypedMemberSetsTheWholeFileAside) {
  TempDir dir;
  const std::filesystem::path file = dir / "mock-service.json";
  {
    MockService first("http://127.0.0.1:1/");
    ASSERT_TRUE(first.keep_state_in(file));
    ASSERT_TRUE(first.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["arxiv:2301.12345"]})")));
    first.files().put("a.txt", "ay");
    ASSERT_TRUE(first.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["doi:10.1/x"]})")));
  }
  const json kept = json::parse(read_text(file));
  // The control: the file as written comes back.
  {
    MockService service("http://127.0.0.1:1/");
    ASSERT_TRUE(service.keep_state_in(file)) << kept.dump();
    ASSERT_EQ(service.project_papers().size(), 4u);
  }
  const struct {
    const char* member;
    json value;
  } cases[] = {
      {"", json::array({1})},
      {"/version", "1"},
      {"/version", true},
      {"/next_paper_id", "1003"},
      {"/used", 3.5},
      {"/imports", json::object()},
      {"/imports/0/identifier", 5},
      {"/imports/0/import_id", "1"},
      {"/imports/0/paper_id", nullptr},
      {"/joined", "x"},
      {"/joined/0", json::object({{"arxiv:2301.12345", 1001}})},
      {"/joined/0/0", 7},
      {"/joined/0/1", "1001"},
      {"/files", 1},
      {"/files/0/path", json::array()},
      {"/files/0/bytes", 1},
      {"/files/0/last_modified", 0},
  };
  for (const auto& c : cases) {
    json bad = kept;
    ASSERT_TRUE(c.member[0] == 0 || bad.contains(json::json_pointer(c.member))) << c.member << " in " << kept.dump();
    bad[json::json_pointer(c.member)] = c.value;
    const std::string text = bad.dump();
    std::filesystem::remove(std::filesystem::path(file.string() + ".unreadable"));
    std::ofstream(file) << text;
    MockService service("http://127.0.0.1:1/");
    auto result = service.keep_state_in(file);
    ASSERT_FALSE(result) << text;
    EXPECT_NE(result.error().find("set aside"), std::string::npos) << text;
    EXPECT_EQ(read_text(std::filesystem::path(file.string() + ".unreadable")), text);
    EXPECT_FALSE(std::filesystem::exists(file)) << text;
    EXPECT_EQ(service.project_papers().size(), 2u) << text;
    EXPECT_TRUE(service.files().files().empty()) << text;
    // Empty, and still answering and keeping what comes next.
    ASSERT_TRUE(service.answer(api("POST", "/api/projects/7/imports", R"({"identifiers":["arxiv:2301.54321"]})")));
    EXPECT_TRUE(std::filesystem::exists(file)) << text;
  }
}

TEST(MockRequestForm, PartsAndMalformedBodies) {
  const std::string good =
      "--zz\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\na/b.txt\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n--zz--\r\n";
  auto parts = parse_form_parts(good, "zz");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (FormPart{"key", "", "", "a/b.txt"}));
  EXPECT_EQ(parts[1], (FormPart{"file", "b.txt", "text/plain", "line one\r\nline two"}));

  for (const char* bad : {"", "no delimiter at all", "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx",
                          "--zz\r\nno blank line", "--zzjunk"}) {
    EXPECT_TRUE(parse_form_parts(bad, "zz").empty()) << bad;
  }

  MockRequest r;
  r.headers = {{"Content-Type", "multipart/form-data; boundary=\"zz\""}};
  r.body = good;
  EXPECT_EQ(r.form().size(), 2u);
  r.headers = {{"Content-Type", "application/json"}};
  EXPECT_TRUE(r.form().empty());
}

}  // namespace
}  // namespace mo::mock::testing
