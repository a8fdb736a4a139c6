// Files bodies from a storage host that speaks HTTP/2 (a real server over
// TLS on 127.0.0.1) and sends no length: a stream that ends cleanly brings
// the file down; one reset or cut short is refused, and nothing is placed.
// A host that only claims HTTP/2 in its status line gets no such trust.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/crypto.h"
#include "core/engine/files_transfer.h"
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

// A storage host that negotiates HTTP/1.1 but writes "HTTP/2" or "HTTP/2.0"
// in its status line, under a listing without sizes: a body that only the
// connection's close ended, cut at half or whole, neither replaces the
// user's file nor is recorded as synced, exactly as under "HTTP/1.1"; the
// same host sending the length brings the file down.
TEST(FilesHttp2, AStatusLineSayingHttp2DoesNotMakeABodyWhole) {
  mo::testing::H2Server server(mo::testing::H2Server::Speaks::Http1);
  ASSERT_TRUE(server.ready()) << "the TLS test server (python3, openssl) did not start: " << server.output();
  FilesHarness f(server.ca_file());
  const std::string mine = "as last synced", whole = mo::testing::h2_body(10'000);
  // The version the status line gives, by file.
  const std::map<std::string, std::string> versions = {{"a.bin", "1.1"}, {"b.bin", "2"}, {"c.bin", "2.0"}};
  for (const auto& [path, _] : versions) {
    f.write_local(path, mine, std::pair<int64_t, long>{mo::testing::kFilesNow - 7200, 0});
    f.synced_entry(path, mine);
    f.service.put(path, whole, "2026-01-05T09:30:00Z");
  }
  std::string mode;
  f.service.hook([&](FilesRoute route, const std::string& path, mo::testing::Response& res) {
    if (route == FilesRoute::List) {
      f.service.listing_without(res, true, false);
      return true;
    }
    if (route != FilesRoute::DownloadUrl || !versions.contains(path)) return false;
    const std::string at = "/" + versions.at(path) + "/" + mode + "/10000";
    res.set_content(R"({"url":")" + server.url(at) + R"("})", "application/json");
    return true;
  });
  for (const char* m : {"cut", "whole"}) {
    SCOPED_TRACE(m);
    mode = m;
    auto report = f.pass_real();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->downloaded.empty());
    std::vector<std::string> refused;
    for (const mo::sync::SkippedFile& s : report->skipped) {
      refused.push_back(s.path);
      EXPECT_NE(s.why.text.find(mo::engine::kEndNotMarked), std::string::npos) << s.path << ": " << s.why.text;
    }
    EXPECT_EQ(refused, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    for (const auto& [path, _] : versions) {
      const auto local = f.read_local(path);
      EXPECT_TRUE(local == mine) << path << " holds " << (local ? local->size() : 0) << " bytes, not the user's";
      EXPECT_EQ(f.entry(path)->sha256, mo::crypto::sha256_hex(mine)) << path;
    }
    for (const auto& e : std::filesystem::directory_iterator(f.files_dir()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".mo-download-")) << e.path();
  }
  mode = "length";
  auto healed = f.pass_real();
  ASSERT_TRUE(healed) << healed.error().message;
  EXPECT_EQ(healed->downloaded, (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
  for (const auto& [path, _] : versions) EXPECT_TRUE(f.read_local(path) == whole) << path;
}
