/*
 * Downloads files through Fetcher and checks what ends up on disk, which error comes back and
 * which requests went out. Most tests use the real curl transport against a local HTTP server,
 * with a manual clock for the spacing between requests; the strict redirect rules run on a
 * scripted transport instead. A recurring pattern is to put old contents at the destination first,
 * provoke an outcome, then check that the old file still stands and that no .part file is left
 * beside it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/api/curl_transport.h"
#include "core/api/fetch.h"
#include "core/base/crypto.h"
#include "support/fake_transport.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"

using namespace mo;
using namespace mo::api;
using mo::testing::FakeReply;
using mo::testing::FakeTransport;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using mo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// One fetcher with its own server, clock and folder, so no test sees the host spacing or the files
// of another. The clock is created by its member initializer, which runs before the constructor's
// body, so the body can already set it up and hand it to the fetcher.
struct FetchEnv {
  explicit FetchEnv(uint64_t max_bytes = 1000, bool plain_http = true) {
    // Without auto-advance nothing here would move the manual clock on, and a second request to
    // the same host would have no way to get past its 3 s interval.
    clock->set_auto_advance(true);
    FetcherSettings s;
    s.host_interval = Millis(3000);
    s.timeout = Millis(5000);
    s.max_bytes = max_bytes;
    // The local server speaks plain http, so tests that download from it need this on; the default
    // argument sees to that.
    s.allow_plain_http = plain_http;
    fetcher = std::make_unique<Fetcher>(s, make_curl_transport(), clock);
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Fetcher> fetcher;
  HttpFixture http;
  TempDir dir;
};

}  // namespace

TEST(Fetch, UnfetchableAddressesSendNothing) {
  FetchEnv env(1000, /*plain_http=*/false);
  // The third address is that of the running server, refused only because plain http is off. It is
  // the one that would show up in the server's requests if the check came after sending.
  for (std::string u : {std::string("ftp://127.0.0.1/x"), std::string("not a url"),
                        env.http.url("/x"), std::string("https:///nohost")}) {
    auto r = env.fetcher->fetch_to_file(u, env.dir / "out", std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error(), FetchError::not_fetchable()) << u;
    EXPECT_EQ(r.error().display(), "not a fetchable URL");
    EXPECT_FALSE(env.fetcher->check_etag(u, std::nullopt)) << u;
  }
  EXPECT_TRUE(env.http.requests().empty());
}

// The host is lowercased and a port is dropped when it is the scheme's default, 443 for https and
// 80 for http. The key decides which requests are spaced apart, so two spellings of one server
// must give the same key.
TEST(Fetch, HostKeysKeepNonDefaultPortsApart) {
  FetchEnv env;
  EXPECT_EQ(env.fetcher->parse_fetchable_url("https://Files.Example/a")->host_key, "files.example");
  EXPECT_EQ(env.fetcher->parse_fetchable_url("https://files.example:443/a")->host_key, "files.example");
  EXPECT_EQ(env.fetcher->parse_fetchable_url("https://files.example:8443/a")->host_key, "files.example:8443");
  EXPECT_EQ(env.fetcher->parse_fetchable_url("http://files.example:80/a")->host_key, "files.example");
}

TEST(Fetch, DownloadsIntoTheDestinationWithDigestAndEtag) {
  FetchEnv env;
  env.http.reply("/paper.pdf", 200, "%PDF-1.7 body", {{"ETag", "\"v1\""}});
  // Neither "deep" nor "er" exists yet.
  auto dest = env.dir / "deep" / "er" / "paper.pdf";  // folders are created
  auto r = env.fetcher->fetch_to_file(env.http.url("/paper.pdf?sig=secret"), dest, std::nullopt,
                                      std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->not_modified);
  // "%PDF-1.7" is 8 bytes, the space 1 and "body" 4, which makes 13.
  EXPECT_EQ(r->bytes, 13u);
  EXPECT_EQ(r->sha256, crypto::sha256_hex("%PDF-1.7 body"));
  EXPECT_EQ(r->etag, std::optional<std::string>("\"v1\""));
  EXPECT_EQ(mo::testing::read_file(dest), "%PDF-1.7 body");
  EXPECT_FALSE(fs::exists(part_file_path(dest)));
  // No credentials of any kind go out with a download.
  auto req = env.http.requests("/paper.pdf").at(0);
  // The reply was looked up by path alone, so the query with its signature does not get in the way
  // of finding the request.
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_FALSE(req.has_header("Cookie"));
  EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0 (compatible; MorsellaDesktop)");
}

TEST(Fetch, EmptyBodyGivesAnEmptyFileAndTheEmptyDigest) {
  FetchEnv env;
  env.http.reply("/empty", 200, "");
  auto dest = env.dir / "empty.bin";
  auto r = env.fetcher->fetch_to_file(env.http.url("/empty"), dest, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 0u);
  // The digest is written out rather than computed with crypto::sha256_hex, so this check does not
  // depend on that helper.
  EXPECT_EQ(r->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST(Fetch, NotModifiedLeavesTheOldFileAndNoPart) {
  FetchEnv env;
  // The server answers 304 only when the tag arrives exactly as given, quotes included. If the
  // header were lost or altered, the answer would be 200 with an empty body, and the checks on
  // not_modified and on the old contents would fail.
  env.http.on("/f", [](const ReceivedRequest& req, Response& res) {
    res.status = req.header("If-None-Match") == "\"v1\"" ? 304 : 200;
  });
  auto dest = env.dir / "f";
  mo::testing::write_file(dest, "old contents");
  auto r = env.fetcher->fetch_to_file(env.http.url("/f"), dest, std::string("\"v1\""), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->not_modified);
  EXPECT_EQ(mo::testing::read_file(dest), "old contents");
  EXPECT_FALSE(fs::exists(part_file_path(dest)));
  // check_etag asks the same question without a destination, and has to send the same header to
  // get the 304.
  auto check = env.fetcher->check_etag(env.http.url("/f"), std::string("\"v1\""));
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->not_modified);
}

TEST(Fetch, CapsHoldForStatedAndStreamedLengths) {
  FetchEnv env(/*max_bytes=*/100);
  // The cap is inclusive: with a cap of 100, a body of 100 bytes passes and one of 101 fails.
  env.http.reply("/exact", 200, std::string(100, 'a'));
  env.http.reply("/over", 200, std::string(101, 'b'));
  // A chunked reply states no total length, so the excess can be noticed only by counting bytes as
  // they arrive, when part of the body may already have been written.
  env.http.on("/stream", [](const ReceivedRequest&, Response& res) {
    HttpFixture::chunked(res, std::string(150, 'c'), 40);
  });
  auto dest = env.dir / "f";
  mo::testing::write_file(dest, "keep me");

  auto over = env.fetcher->fetch_to_file(env.http.url("/over"), dest, std::nullopt, std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), FetchError::too_large(100));
  EXPECT_EQ(over.error().display(), "larger than the 100 byte cap");

  auto streamed = env.fetcher->fetch_to_file(env.http.url("/stream"), dest, std::nullopt, std::nullopt);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), FetchError::too_large(100));
  EXPECT_EQ(mo::testing::read_file(dest), "keep me");
  EXPECT_FALSE(fs::exists(part_file_path(dest)));

  // A caller's cap below the fetcher's is used as is; above it, lowered.
  auto small = env.fetcher->fetch_to_file(env.http.url("/exact"), dest, std::nullopt, 99);
  ASSERT_FALSE(small);
  // The error names the cap that was in force, here the caller's 99 and not the fetcher's 100.
  EXPECT_EQ(small.error(), FetchError::too_large(99));
  // The caller's 5000 is lowered to the fetcher's 100, which this body just meets.
  auto exact = env.fetcher->fetch_to_file(env.http.url("/exact"), dest, std::nullopt, 5000);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->bytes, 100u);
}

TEST(Fetch, FailuresLeaveTheOldFileAndSayNothingOfTheQuery) {
  FetchEnv env;
  env.http.reply("/gone", 404, "nope");
  // The reply announces 50 bytes but carries 10, so the transfer ends early. That must count as a
  // network error, not as a short file that was fetched.
  env.http.on("/short", [](const ReceivedRequest&, Response& res) {
    HttpFixture::lie_about_length(res, 50, "only a few");
  });
  auto dest = env.dir / "f";
  mo::testing::write_file(dest, "old");
  auto gone = env.fetcher->fetch_to_file(env.http.url("/gone?X-Amz-Signature=s3cr3t"), dest,
                                         std::nullopt, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "HTTP 404");
  auto shrt = env.fetcher->fetch_to_file(env.http.url("/short?X-Amz-Signature=s3cr3t"), dest,
                                         std::nullopt, std::nullopt);
  ASSERT_FALSE(shrt);
  EXPECT_EQ(shrt.error().kind, FetchError::Kind::Network);
  // The signature in the query gives access to the file, so neither it nor the host may appear in
  // a text that can be shown or logged.
  EXPECT_EQ(shrt.error().display().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(shrt.error().display().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(mo::testing::read_file(dest), "old");
  EXPECT_FALSE(fs::exists(part_file_path(dest)));
  // A destination that is a folder cannot be replaced: an Io error, no .part left.
  fs::create_directories(env.dir / "adir" / "inner");
  env.http.reply("/ok", 200, "x");
  auto onto_dir = env.fetcher->fetch_to_file(env.http.url("/ok"), env.dir / "adir", std::nullopt,
                                             std::nullopt);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().kind, FetchError::Kind::Io);
  EXPECT_FALSE(fs::exists(env.dir / "adir.part"));
}

TEST(Fetch, RequestsToOneHostAreSpacedOnTheClock) {
  FetchEnv env;
  env.http.reply("/a", 200, "a");
  // The start is taken before the first request, which has no earlier one to wait for, so the 3000
  // ms measured below belong to the second.
  auto first_start = env.clock->now_ms();
  ASSERT_TRUE(env.fetcher->fetch_to_file(env.http.url("/a"), env.dir / "a", std::nullopt, std::nullopt));
  ASSERT_TRUE(env.fetcher->fetch_to_file(env.http.url("/a"), env.dir / "b", std::nullopt, std::nullopt));
  // The second request waited out the 3 s interval on the (auto-advancing) clock.
  EXPECT_GE(env.clock->now_ms() - first_start, 3000u);
  // Another port of the same host is another key: no wait.
  HttpFixture other;
  other.reply("/c", 200, "c");
  auto before = env.clock->now_ms();
  ASSERT_TRUE(env.fetcher->fetch_to_file(other.url("/c"), env.dir / "c", std::nullopt, std::nullopt));
  // Equality is exact because the manual clock does not follow real time: however long the
  // transfer took, a difference would mean that the fetcher had waited.
  EXPECT_EQ(env.clock->now_ms(), before);
}

TEST(Fetch, RedirectRules) {
  // With plain http allowed (the mock service), up to five redirects are followed.
  FetchEnv env;
  // /r0 to /r5 each lead to the next, so starting at /r0 takes six redirects to reach /r6, one
  // more than allowed.
  for (int i = 0; i < 6; ++i)
    env.http.reply("/r" + std::to_string(i), 302, "", {{"Location", "/r" + std::to_string(i + 1)}});
  env.http.reply("/r6", 200, "end");
  env.http.reply("/r5b", 302, "", {{"Location", "/r6"}});
  auto too_many = env.fetcher->fetch_to_file(env.http.url("/r0"), env.dir / "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, FetchError::Kind::Network);
  env.http.reply("/s0", 302, "", {{"Location", "/r2"}});  // 5 redirects: s0 r2 r3 r4 r5 → r6
  auto five = env.fetcher->fetch_to_file(env.http.url("/s0"), env.dir / "y", std::nullopt, std::nullopt);
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(mo::testing::read_file(env.dir / "y"), "end");

  // Otherwise only https targets, at most four redirects; a refused one is the answer.
  auto clock = std::make_shared<ManualClock>();
  clock->set_auto_advance(true);
  auto fake = std::make_shared<FakeTransport>(clock);
  // Default settings leave plain http off. The transport is scripted because these https hosts do
  // not exist; it gives out the pushed replies in order.
  Fetcher strict(FetcherSettings{}, fake, clock);
  TempDir dir;
  fake->push(FakeReply::status(302).header("Location", "http://plain.example/x"));
  auto to_http = strict.fetch_to_file("https://a.example/f", dir / "f", std::nullopt, std::nullopt);
  ASSERT_FALSE(to_http);
  // The refused redirect is reported with its own status, 302, not as a network error like the
  // overlong chain above, and the single call shows that the http target was not contacted.
  EXPECT_EQ(to_http.error(), FetchError::http(302));
  EXPECT_EQ(fake->calls(), 1u);
  // Five replies are queued for five calls. The fifth 301 would need a fifth redirect, so it is
  // not followed and becomes the error. The count of calls runs on from the refused redirect
  // above, hence 1 + 5.
  for (int i = 0; i < 5; ++i)
    fake->push(FakeReply::status(301).header("Location", "https://a.example/n" + std::to_string(i)));
  auto chain = strict.fetch_to_file("https://a.example/f", dir / "f", std::nullopt, std::nullopt);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error(), FetchError::http(301));
  EXPECT_EQ(fake->calls(), 1u + 5u);  // the first URL and four redirects followed
}
