// Files bodies from a storage host that speaks HTTP/2 (a real server over
// TLS on 127.0.0.1) and sends no length: a stream that ends cleanly brings
// the file down; one reset or cut short is refused, and nothing is placed.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/crypto.h"
#include "files_fixture.h"
#include "support/h2_server.h"

namespace {
using mo::testing::FilesHarness;
using mo::testing::FilesRoute;
}  // namespace

TEST(FilesHttp2, ABodyWithoutALengthComesDownAndACutOneDoesNot) {
  mo::testing::H2Server server;
  ASSERT_TRUE(server.ready()) << "the HTTP/2 test server (python3-h2, openssl) did not start: "
                              << server.output();
  FilesHarness f(server.ca_file());
  const std::string body = mo::testing::h2_body(10'000);
  const std::map<std::string, std::string> served = {
      {"data.bin", "/whole/10000"}, {"reset.bin", "/reset/10000"}, {"cut.bin", "/cut/10000"}};
  for (const auto& [path, _] : served) f.service.put(path, body);
  f.service.hook([&](FilesRoute route, const std::string& path, mo::testing::Response& res) {
    if (route != FilesRoute::DownloadUrl || !served.contains(path)) return false;
    res.set_content(R"({"url":")" + server.url(served.at(path) + "?key=x") + R"("})", "application/json");
    return true;
  });
  auto report = f.pass_real();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->downloaded, std::vector<std::string>{"data.bin"});
  EXPECT_EQ(f.read_local("data.bin"), body);
  ASSERT_TRUE(f.entry("data.bin"));
  EXPECT_EQ(f.entry("data.bin")->sha256, mo::crypto::sha256_hex(body));
  std::vector<std::string> refused;
  for (const mo::sync::SkippedFile& s : report->skipped) refused.push_back(s.path);
  EXPECT_EQ(refused, (std::vector<std::string>{"cut.bin", "reset.bin"}));
  for (const char* p : {"cut.bin", "reset.bin"}) {
    EXPECT_FALSE(f.read_local(p)) << p;
    EXPECT_FALSE(f.entry(p)) << p;
  }
  for (const auto& e : std::filesystem::directory_iterator(f.files_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".mo-download-")) << e.path();
}
