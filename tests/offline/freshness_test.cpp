// The freshness check against a test server, with the requests it makes
// counted at the server.
#include <gtest/gtest.h>

#include <limits>

#include "core/app/jobs.h"
#include "core/offline/freshness.h"
#include "core/store/papers.h"
#include "offline/library_harness.h"

using namespace mo;
using namespace mo::offline;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using mo::testing::LibraryHarness;

namespace {

// The tests expect a completed check to stamp exactly this time, so the harness's clock has to
// stand at it.
constexpr int64_t kNow = 1'700'000'000;

// Sets up a server on which nothing has changed: the download link leads back to /source.md on the
// same server, so that fetch is counted too, and the transcript window matches the bundle saved()
// writes. Each test then alters the one reply it is about.
class FreshnessTest : public ::testing::Test {
 protected:
  FreshnessTest() : h(http.base_url()) {
    http.reply("/papers/1/download", 200,
               json::to_compact(json::SortedJson{{"url", http.url("/source.md?sig=1")},
                                                 {"filename", "p.md"},
                                                 {"source", "s3"},
                                                 {"format", "md"}}),
               {}, "application/json");
    window("succeeded", 136);
  }
  // Replaces the transcript reply. Only the status and total_chars matter to the comparison; 136
  // characters and "succeeded" equal the saved row.
  void window(const std::string& status, int64_t total) {
    http.reply("/papers/1/transcript", 200,
               json::to_compact(json::SortedJson{{"status", status},
                                                 {"markdown", "#"},
                                                 {"offset", 0},
                                                 {"next_offset", 1},
                                                 {"total_chars", total}}),
               {}, "application/json");
  }
  // A ready bundle saved with the text "succeeded", 136 characters.
  store::BundleRow saved(std::optional<int64_t> checked_at, std::optional<std::string> tag = {}) {
    store::BundleRow row;
    row.paper_id = 1;
    row.state = store::BundleState::Ready;
    row.transcript_status = "succeeded";
    row.transcript_total_chars = 136;
    row.transcript_etag = std::move(tag);
    row.pdf_status = "ok";
    row.saved_at = kNow - 100'000;
    row.checked_at = checked_at;
    row.steps_done = {"meta", "transcript"};
    EXPECT_TRUE(store::upsert_bundle(h.db(), row, kNow - 100'000));
    // Handed back so that a test can change fields and write the row again, or compare it with
    // what the check left.
    return row;
  }
  OfflineResult<FreshnessOutcome> check() { return check_paper_freshness(h.lib(), 1); }
  std::vector<app::Job> queued() {
    std::vector<app::Job> out;
    auto rows = app::list_jobs_in_state(h.db(), app::JobState::Queued);
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(*app::decode_job(r));
    return out;
  }
  // Counts by path without the query: "/papers/1/download" also finds
  // "/papers/1/download?format=md".
  size_t count(std::string_view path) { return http.requests(path).size(); }

  // Must be declared before h, whose constructor argument is this server's base URL; members are
  // initialised in declaration order.
  HttpFixture http;
  LibraryHarness h;
};

}  // namespace

// An hour is too recent for another check, and that is decided from the row alone, without a
// request. Paper 2 has no bundle, which is a different outcome from not being due.
TEST_F(FreshnessTest, CheckedAnHourAgoIsNotDue) {
  saved(kNow - 3'600);
  EXPECT_EQ(check(), FreshnessOutcome::NotDue);
  EXPECT_TRUE(http.requests().empty());
  EXPECT_EQ(check_paper_freshness(h.lib(), 2), FreshnessOutcome::NotSaved);
}

// The earliest representable time is simply long ago, not a wrap-around
// into "just checked".
TEST_F(FreshnessTest, CheckedAtTheEarliestTimeIsDue) {
  // Subtracting this from kNow would give 1'700'000'000 + 2^63, which is beyond the int64_t range.
  saved(std::numeric_limits<int64_t>::min());
  auto r = check();
  // No reply is set for /source.md here, so an error is acceptable; only NotDue is ruled out.
  EXPECT_TRUE(!r || *r != FreshnessOutcome::NotDue);
  EXPECT_FALSE(http.requests().empty());
}

TEST_F(FreshnessTest, KnownTagNotModifiedIsUnchanged) {
  http.on("/source.md", [](const ReceivedRequest& req, Response& res) {
    // The quotes are part of the tag: 304 is sent only when the stored value comes back exactly as
    // it was saved.
    res.status = req.header("If-None-Match") == "\"t1\"" ? 304 : 200;
  });
  saved(std::nullopt, "\"t1\"");
  EXPECT_EQ(check(), FreshnessOutcome::Unchanged);
  EXPECT_EQ(count("/papers/1/download"), 1u);
  EXPECT_EQ(count("/source.md"), 1u);
  // The 304 settles the matter, so the transcript window is not asked for.
  EXPECT_EQ(count("/papers/1/transcript"), 0u);
  EXPECT_EQ(http.requests("/papers/1/download")[0].target, "/papers/1/download?format=md");
  auto row = h.row(1);
  EXPECT_EQ(row->checked_at, kNow);
  EXPECT_EQ(row->transcript_etag, "\"t1\"");
  EXPECT_TRUE(queued().empty());
}

TEST_F(FreshnessTest, KnownTagWithNewContentQueuesARefresh) {
  http.reply("/source.md", 200, "new text", {{"ETag", "\"t2\""}});
  // 90'000 s ago is due again, unlike the 3'600 s above.
  saved(kNow - 90'000, "\"t1\"");
  EXPECT_EQ(check(), FreshnessOutcome::RefreshQueued);
  // The time and the tag stay old when a refresh is queued: the saved text is still the old one,
  // and a new tag beside it would make the next check call it unchanged.
  EXPECT_EQ(h.row(1)->checked_at, kNow - 90'000);
  EXPECT_EQ(h.row(1)->transcript_etag, "\"t1\"");
  EXPECT_EQ(queued(), std::vector<app::Job>{app::Job::refresh_paper(1)});
}

TEST_F(FreshnessTest, NoTagEqualWindowIsUnchangedAndLearnsTheTag) {
  http.reply("/source.md", 200, "text", {{"ETag", "\"t9\""}});
  saved(std::nullopt);
  EXPECT_EQ(check(), FreshnessOutcome::Unchanged);
  EXPECT_EQ(count("/papers/1/download"), 1u);
  EXPECT_EQ(count("/papers/1/transcript"), 1u);
  EXPECT_EQ(count("/source.md"), 1u);
  // With no stored tag there is nothing to make the request conditional on; the window decides,
  // and this fetch only supplies the tag for later checks.
  EXPECT_FALSE(http.requests("/source.md")[0].has_header("If-None-Match"));
  // One character is enough, since the reply carries the status and the total length whatever the
  // limit.
  EXPECT_EQ(http.requests("/papers/1/transcript")[0].target,
            "/papers/1/transcript?offset=0&limit=1");
  EXPECT_EQ(h.row(1)->transcript_etag, "\"t9\"");
  EXPECT_EQ(h.row(1)->checked_at, kNow);
}

// Without a link the tag cannot be compared, so the window alone decides. Against the saved
// "succeeded" and 136, a total of 140 queues a refresh, and so does the status "restricted" with
// an equal total.
TEST_F(FreshnessTest, WindowDecidesWhenTheLinkFails) {
  http.reply("/papers/1/download", 500, "{}", {}, "application/json");
  struct Case {
    std::string status;
    int64_t total;
    FreshnessOutcome outcome;
  };
  for (const Case& c : {Case{"succeeded", 136, FreshnessOutcome::Unchanged},
                        Case{"succeeded", 140, FreshnessOutcome::RefreshQueued},
                        Case{"restricted", 136, FreshnessOutcome::RefreshQueued}}) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.total));
    window(c.status, c.total);
    // Writes the row anew with no check time, so each case starts out due whatever the case before
    // it stored.
    saved(std::nullopt);
    EXPECT_EQ(check(), c.outcome);
  }
  EXPECT_EQ(count("/source.md"), 0u);
}

// The prefix of the reason decides: link_failed and fetch_failed may pass, so the PDF is tried
// again, while not_a_pdf and no_pdf_available queue nothing. The text itself is unchanged in all
// four cases.
TEST_F(FreshnessTest, FailedPdfLinkIsRetriedAtAnUnchangedCheck) {
  http.reply("/source.md", 200, "text");
  for (const char* reason : {"link_failed: HTTP 500 from /papers/1/download", "fetch_failed: HTTP 403",
                             "not_a_pdf", "no_pdf_available"}) {
    SCOPED_TRACE(reason);
    // saved() below writes a fresh row, so nothing from the previous reason carries over.
    ASSERT_TRUE(store::delete_bundle(h.db(), 1));
    auto row = saved(std::nullopt);
    row.pdf_status = "none";
    row.pdf_reason = reason;
    ASSERT_TRUE(store::upsert_bundle(h.db(), row, kNow));
    EXPECT_EQ(check(), FreshnessOutcome::Unchanged);
    bool retry = std::string_view(reason).starts_with("link_failed") ||
                 std::string_view(reason).starts_with("fetch_failed");
    EXPECT_EQ(queued(), retry ? std::vector<app::Job>{app::Job::retry_pdf(1)}
                              : std::vector<app::Job>{});
    auto rows = app::list_jobs_in_state(h.db(), app::JobState::Queued);
    ASSERT_TRUE(rows);
    // Empties the queue, or the next reason's comparison would also see this one's retry.
    for (const auto& r : *rows) ASSERT_TRUE(app::delete_queued_job(h.db(), r.id));
  }
}

// A signed-out check fails before any request and leaves both times in the row alone, so the paper
// is still due once the user signs in again.
TEST_F(FreshnessTest, SignedOutChangesNothing) {
  auto row = saved(std::nullopt);
  h.credentials->fail_current("signed out");
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_signed_out());
  auto after = h.row(1);
  EXPECT_EQ(after->checked_at, row.checked_at);
  EXPECT_EQ(after->updated_at, kNow - 100'000);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(FreshnessTest, ASaveWrittenDuringTheCheckIsKept) {
  // While the check waits on the network, a save of the paper records more.
  http.on("/source.md", [&](const ReceivedRequest&, Response& res) {
    // Runs inside the server's reply, after the check has begun, and so stands for a save that
    // finishes in the middle of it.
    auto row = *h.row(1);
    row.steps_done.push_back("figures");
    row.pdf_status = "none";
    row.pdf_reason = "not_a_pdf";
    EXPECT_TRUE(store::upsert_bundle(h.db(), row, kNow));
    res.status = 304;
  });
  saved(std::nullopt, "\"t1\"");
  EXPECT_EQ(check(), FreshnessOutcome::Unchanged);
  auto after = h.row(1);
  EXPECT_EQ(after->checked_at, kNow);
  // The check has to put its time into the row as it is now. Writing back the row it read at the
  // start would lose the "figures" step and the PDF reason.
  EXPECT_EQ(after->steps_done, (std::vector<std::string>{"meta", "transcript", "figures"}));
  EXPECT_EQ(after->pdf_reason, "not_a_pdf");
}
