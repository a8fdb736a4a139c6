// Downloads over HTTP/2 (a real server over TLS on 127.0.0.1): the stream's
// own end marks where a body without a length ends, and a stream reset or
// a connection cut before that end is a failed download, never a file. Only
// a connection that negotiated HTTP/2 counts: a status line saying so over
// HTTP/1.1 marks nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/api/curl_transport.h"
#include "core/api/fetch.h"
#include "core/base/clock.h"
#include "core/base/crypto.h"
#include "support/h2_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mo::api::Fetcher;
using mo::api::FetcherSettings;

struct Http2FetchEnv {
  explicit Http2FetchEnv(mo::testing::H2Server::Speaks speaks = mo::testing::H2Server::Speaks::Http2)
      : server(speaks) {
    clock->set_auto_advance(true);
    FetcherSettings s;
    s.host_interval = mo::Millis(5);
    s.timeout = mo::Millis(20000);
    s.max_bytes = 1'000'000;
    fetcher = std::make_unique<Fetcher>(s, std::make_shared<mo::api::CurlTransport>(server.ca_file()), clock);
  }
  mo::testing::H2Server server;
  std::shared_ptr<mo::ManualClock> clock = std::make_shared<mo::ManualClock>();
  std::unique_ptr<Fetcher> fetcher;
  mo::testing::TempDir dir;
};

}  // namespace

TEST(FetchHttp2, TheStreamsEndMarksABodyWithoutALength) {
  Http2FetchEnv env;
  ASSERT_TRUE(env.server.ready()) << "the HTTP/2 test server (python3-h2, openssl) did not start: "
                                  << env.server.output();
  for (const char* mode : {"whole", "length"}) {
    SCOPED_TRACE(mode);
    const fs::path out = env.dir.path() / (std::string(mode) + ".bin");
    auto r = env.fetcher->fetch_to_file(env.server.url(std::string("/") + mode + "/10000?key=a"), out,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->end_known);
    EXPECT_EQ(r->bytes, 10'000u);
    EXPECT_EQ(r->sha256, mo::crypto::sha256_hex(mo::testing::h2_body(10'000)));
    EXPECT_EQ(mo::testing::read_file(out), mo::testing::h2_body(10'000));
  }
}

TEST(FetchHttp2, AStreamCutShortIsAFailedDownload) {
  Http2FetchEnv env;
  ASSERT_TRUE(env.server.ready()) << "the HTTP/2 test server (python3-h2, openssl) did not start: "
                                  << env.server.output();
  for (const char* mode : {"reset", "cut"}) {
    SCOPED_TRACE(mode);
    const fs::path out = env.dir.path() / (std::string(mode) + ".bin");
    auto r = env.fetcher->fetch_to_file(env.server.url(std::string("/") + mode + "/10000"), out,
                                        std::nullopt, std::nullopt);
    EXPECT_FALSE(r) << "taken: " << (r ? r->bytes : 0) << " bytes";
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(mo::api::part_file_path(out)));
  }
}

// The server negotiates HTTP/1.1 and writes "HTTP/2" or "HTTP/2.0" in its
// status line: every framing is read as HTTP/1.1's, exactly as under
// "HTTP/1.1", so a body that only the close ended, whole or cut at half,
// is never marked whole.
TEST(FetchHttp2, AStatusLineSayingHttp2MarksNothing) {
  Http2FetchEnv env(mo::testing::H2Server::Speaks::Http1);
  ASSERT_TRUE(env.server.ready()) << "the TLS test server (python3, openssl) did not start: "
                                  << env.server.output();
  struct Case {
    const char* mode;
    bool fetched;
    bool end_known;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"whole", true, false, 10'000}, {"cut", true, false, 5'000},    {"length", true, true, 10'000},
      {"short", false, false, 0},     {"chunked", true, true, 10'000}, {"chunkcut", false, false, 0},
  };
  for (const char* version : {"1.1", "2", "2.0"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("HTTP/") + version + " " + c.mode);
      const fs::path out = env.dir.path() / (std::string(version) + "-" + c.mode + ".bin");
      auto r = env.fetcher->fetch_to_file(env.server.url(fmt::format("/{}/{}/10000", version, c.mode)), out,
                                          std::nullopt, std::nullopt);
      ASSERT_EQ(bool(r), c.fetched) << (r ? "fetched" : r.error().display());
      if (!r) {
        EXPECT_FALSE(fs::exists(out));
        continue;
      }
      EXPECT_EQ(r->end_known, c.end_known);
      EXPECT_EQ(r->bytes, c.bytes);
      EXPECT_EQ(mo::testing::read_file(out), mo::testing::h2_body(10'000).substr(0, c.bytes));
    }
  }
}
