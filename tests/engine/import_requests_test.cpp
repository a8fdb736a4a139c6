/*
 * Runs the import sender, the allowance check and the follow-up polling against a scripted
 * service, then checks both what was posted and what was stored. Each test gets PDFs into the
 * store as queued records, keyed by identifier in an `IdentifierPaths` map, and hands that map to
 * the code under test. `send_import_batch` is exercised directly for splitting and refusals,
 * `request_imports` for deciding what goes now, waits or needs a confirmation, and
 * `follow_imports` for turning sent records into added or failed ones. Scripted replies have to be
 * in place before the call that consumes them.
 */
#include <gtest/gtest.h>

#include "core/store/kv.h"
#include "engine_fixture.h"
#include "service_fixture.h"

using namespace mo;
using namespace mo::engine;
using mo::testing::arxiv_ids;
using mo::testing::ImportService;
using mo::testing::ServiceHarness;
using sync::PdfState;

namespace {

// Keeps the posting order, so an expectation such as {25, 25, 10} checks the sequence of requests
// as well as their sizes.
std::vector<size_t> sizes(const std::vector<std::vector<std::string>>& posted) {
  std::vector<size_t> out;
  for (const auto& b : posted) out.push_back(b.size());
  return out;
}

// On success `not_sent` holds the identifiers the quota left over; on failure it holds the error
// that ended the call.
struct Sent {
  StageResult<std::vector<std::string>> not_sent;
  UpReport report;
  api::Allowance allowance;
};

// The report and allowance are filled through references, so a test can read them whatever the
// call returned.
Sent send(ServiceHarness& t, const std::vector<std::string>& ids, const IdentifierPaths& paths) {
  Sent s;
  s.not_sent = send_import_batch(t.core(), t.the_link(), ids, paths, s.allowance, s.report);
  return s;
}

// Follows the map's own iteration order, which the quota tests rely on when they compare the
// leftovers with a tail of this list.
std::vector<std::string> keys(const IdentifierPaths& paths) {
  std::vector<std::string> out;
  for (const auto& [k, _] : paths) out.push_back(k);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- batches

TEST(ImportBatches, SixtyIdentifiersGoInBatchesOf25) {
  // Sixty identifiers split as 25 + 25 + 10. With a limit of 100, the allowance left afterwards is
  // 100 - 60 = 40.
  ServiceHarness t;
  auto paths = t.one_pdf_each(arxiv_ids(60));
  auto s = send(t, keys(paths), paths);
  ASSERT_TRUE(s.not_sent);
  EXPECT_TRUE(s.not_sent->empty());
  EXPECT_EQ(sizes(t.service.posted()), (std::vector<size_t>{25, 25, 10}));
  EXPECT_EQ(s.report.sent, 60u);
  EXPECT_EQ(s.report.added, 60u);
  EXPECT_EQ(s.allowance.remaining, 40);
  auto r = t.record("2301.00010.pdf");
  EXPECT_EQ(r.state, PdfState::Queued);
  EXPECT_TRUE(r.sent);
  // 1000 is the paper id the service gives the first identifier; a later follow test matches on
  // it.
  EXPECT_EQ(r.paper_id, 1000);
  auto stored = *store::kv_get(*t.h.core->store, store::sync_key("allowance", t.link));
  ASSERT_TRUE(stored);
  // Compared as text, so the order of the keys and the explicit null for the plan name are part of
  // the stored form.
  EXPECT_EQ(*stored,
            "{\"used\":60,\"limit\":100,\"remaining\":40,\"oldest_drops_out_at\":"
            "\"2030-01-01T00:00:00Z\",\"plan_name\":null}");
}

// A 422 does not say which identifier is bad, so the sender halves the batch until one is left.
// Here 5 is refused, then its first 2, then the first 1, which is the one at fault; the other 1
// and the remaining 3 then go through.
TEST(ImportBatches, UnprocessableBatchesAreNarrowedToTheIdentifierAtFault) {
  ServiceHarness t;
  auto paths = t.one_pdf_each(arxiv_ids(5));
  // Gives the bad identifier a second PDF, to show that a refusal marks both files failed.
  paths["arxiv:2301.00010"].push_back("copy.pdf");
  t.queued("copy.pdf", "arxiv:2301.00010");
  const ImportService::Scripted refused{422, R"({"detail":"not a paper we can read"})"};
  // The three refusals are used up by the posts of 5, 2 and 1, so the posts after them succeed.
  t.service.script("POST /projects/7/imports", {refused, refused, refused});
  auto s = send(t, keys(paths), paths);
  ASSERT_TRUE(s.not_sent);
  EXPECT_EQ(sizes(t.service.posted()), (std::vector<size_t>{5, 2, 1, 1, 3}));
  for (const char* p : {"2301.00010.pdf", "copy.pdf"}) {
    EXPECT_EQ(t.record(p).state, PdfState::Failed) << p;
    EXPECT_EQ(t.record(p).detail, "not a paper we can read") << p;
  }
  // `failed` counts PDFs, two for the one bad identifier, while `sent` counts identifiers: 5 - 1 =
  // 4.
  EXPECT_EQ(s.report.failed, 2u);
  EXPECT_EQ(s.report.sent, 4u);
  EXPECT_TRUE(t.record("2301.00011.pdf").sent);
}

// A 429 that names the room left makes the sender retry with just that many from the front. With 3
// left, 25 is refused, 3 are sent and the other 22 come back in `not_sent` in their original
// order.
TEST(ImportBatches, QuotaRefusalCutsTheBatchToTheRoomLeft) {
  ServiceHarness t;
  auto paths = t.one_pdf_each(arxiv_ids(25));
  t.service.script("POST /projects/7/imports",
                   {{429, R"({"detail":"full","remaining":3,"limit":50,"used":47})"}});
  auto s = send(t, keys(paths), paths);
  ASSERT_TRUE(s.not_sent);
  EXPECT_EQ(sizes(t.service.posted()), (std::vector<size_t>{25, 3}));
  auto ids = keys(paths);
  EXPECT_EQ(*s.not_sent, std::vector<std::string>(ids.begin() + 3, ids.end()));
  EXPECT_EQ(s.report.sent, 3u);
}

// A 429 stops the sending when it reports no room, leaves the figure out or has a body that is not
// JSON. Thirty identifiers would need two batches, so a single post proves the second was never
// tried.
TEST(ImportBatches, NoRoomStopsEveryLaterBatch) {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"remaining 0", R"({"detail":"full","remaining":0})"},
      {"no remaining", R"({"detail":"full"})"},
      {"not JSON", "<html>Too Many Requests</html>"}};
  for (const auto& [name, body] : bodies) {
    ServiceHarness t;
    auto paths = t.one_pdf_each(arxiv_ids(30));
    t.service.script("POST /projects/7/imports", {{429, body}});
    auto s = send(t, keys(paths), paths);
    ASSERT_TRUE(s.not_sent) << name;
    EXPECT_EQ(t.service.posted().size(), 1u) << name;
    // The refused batch is handed back along with the untried one, so the whole list returns and
    // the records stay unsent.
    EXPECT_EQ(*s.not_sent, keys(paths)) << name;
    EXPECT_FALSE(t.record("2301.00010.pdf").sent) << name;
  }
}

// The reply spells the identifier in capitals and must still match the lower-case key. One
// identifier with two PDFs counts once in `sent` and twice in `added`.
TEST(ImportBatches, RepliesApplyToEveryPdfOfAnIdentifierWhateverTheCase) {
  ServiceHarness t;
  IdentifierPaths paths = {{"doi:10.1000/abc", {"a.pdf", "b.pdf"}}};
  t.queued("a.pdf", "doi:10.1000/abc");
  t.queued("b.pdf", "doi:10.1000/abc");
  t.service.script("POST /projects/7/imports",
                   {{200, R"({"imports":[{"identifier":"DOI:10.1000/ABC","status":"added","paper_id":5}],)"
                          R"("skipped":[],"allowance":{"limit":10,"used":1,"remaining":9}})"}});
  auto s = send(t, keys(paths), paths);
  ASSERT_TRUE(s.not_sent);
  EXPECT_EQ(s.report.sent, 1u);
  EXPECT_EQ(s.report.added, 2u);
  EXPECT_EQ(t.record("a.pdf").paper_id, 5);
  EXPECT_EQ(t.record("b.pdf").paper_id, 5);
}

// Unlike a full quota, a 403 makes the call itself fail, and the second batch is not tried.
TEST(ImportBatches, ForbiddenProjectFailsTheCall) {
  ServiceHarness t;
  auto paths = t.one_pdf_each(arxiv_ids(30));
  t.service.script("POST /projects/7/imports", {{403, R"({"detail":"read-only project"})"}});
  auto s = send(t, keys(paths), paths);
  ASSERT_FALSE(s.not_sent);
  EXPECT_EQ(s.not_sent.error().message,
            "the project cannot take imports: import refused (HTTP 403): read-only project");
  EXPECT_EQ(t.service.posted().size(), 1u);
  // The records keep the state they had before the call: queued, neither sent nor waiting.
  auto untouched = t.record("2301.00010.pdf");
  EXPECT_EQ(untouched.state, PdfState::Queued);
  EXPECT_FALSE(untouched.sent);
  EXPECT_FALSE(untouched.waiting);
}

// An empty list succeeds without making a request.
TEST(ImportBatches, EmptyListAndAwkwardDois) {
  ServiceHarness t;
  auto s = send(t, {}, {});
  ASSERT_TRUE(s.not_sent);
  EXPECT_TRUE(s.not_sent->empty());
  EXPECT_EQ(t.service.count("POST"), 0u);

  // A DOI may hold quotes and backslashes: the body stays valid JSON.
  const std::string doi = R"(doi:10.1000/a"b\c)";
  IdentifierPaths paths = {{doi, {"q.pdf"}}};
  t.queued("q.pdf", doi);
  auto q = send(t, {doi}, paths);
  ASSERT_TRUE(q.not_sent);
  EXPECT_EQ(t.service.posted(), (std::vector<std::vector<std::string>>{{doi}}));
  EXPECT_TRUE(t.record("q.pdf").sent);
}

// ---------------------------------------------------------------- allowance

TEST(ImportAllowance, PlanNames) {
  // The match on the tier is case-sensitive. "pro" gives "Pro" by itself, but "Pro" is not
  // recognised and the request limit decides instead: another value gives "Free", null gives
  // "Member". No tier gives no name.
  const std::vector<std::tuple<std::optional<std::string>, RequestLimit, std::optional<std::string>>>
      cases = {{"free", RequestLimit::Absent, "Free"},
               {"pro", RequestLimit::Other, "Pro"},
               {"lab", RequestLimit::Null, "Lab"},
               {"researcher", RequestLimit::Absent, "Researcher"},
               {"legacy_member", RequestLimit::Absent, "Member"},
               {"Pro", RequestLimit::Other, "Free"},
               {"Pro", RequestLimit::Null, "Member"},
               {std::nullopt, RequestLimit::Absent, std::nullopt}};
  for (const auto& [tier, limit, want] : cases)
    EXPECT_EQ(plan_name_for_tier(tier, limit), want) << tier.value_or("(none)");

  ServiceHarness t;
  // A limit of 5 is neither absent nor null, so the unrecognised "Pro" comes out as "Free", and
  // that name is stored.
  t.service.set_me(R"({"plan_tier":"Pro","mcp_request_limit":5})");
  EXPECT_EQ(fetch_account_plan(t.core()), "Free");
  // This reply is an array rather than an object, so its tier is not used; otherwise the answer
  // would be "Lab".
  t.service.set_me(R"([{"plan_tier":"lab"}])");
  EXPECT_EQ(fetch_account_plan(t.core()), "Free");  // the stored name
  EXPECT_EQ(load_plan_name(*t.h.core->store), "Free");
}

namespace {

// One row of the table below. The fields up to `confirmed` set the scene and the rest are
// expectations; rows are filled by position, so the order of the fields matters.
struct AllowanceCase {
  std::string name;
  // `in_library` says how many of the arXiv identifiers the library already holds, which cost no
  // allowance.
  int arxiv = 0, dois = 0, in_library = 0;
  int64_t limit = 0, used = 0;
  bool confirmed = false;
  // Set when the call should ask for confirmation instead of sending anything.
  std::optional<sync::PendingConfirmation> pending;
  std::vector<size_t> posted;
  size_t lookups = 0;
  uint64_t waiting = 0;
};

}  // namespace

// Twelve new papers bring a question, but with three already in the library the nine left go
// without one, after the three free ones. With 50 - 44 = 6 left, 8 + 5 = 13 identifiers are 7
// over: unconfirmed that asks, confirmed it sends 6 and keeps 7 waiting. With no room at all, the
// 2 free ones still go and 10 wait.
TEST(ImportAllowance, WhatGoesNowWhatWaitsAndWhenToAsk) {
  const std::vector<AllowanceCase> cases = {
      {"within the budget", 4, 0, 0, 25, 0, false, std::nullopt, {4}, 0, 0},
      {"more than ten", 12, 0, 0, 100, 0, false, sync::PendingConfirmation{12, 12, 0, 0, 100, 100, 0}, {}, 12, 0},
      {"three already free", 12, 0, 3, 100, 0, false, std::nullopt, {3, 9}, 12, 0},
      {"over the room left", 8, 5, 0, 50, 44, false, sync::PendingConfirmation{13, 13, 5, 0, 6, 50, 7}, {}, 8, 0},
      {"over the room, confirmed", 8, 5, 0, 50, 44, true, std::nullopt, {6}, 8, 7},
      {"no room at all", 12, 0, 2, 10, 10, false, std::nullopt, {2}, 12, 10},
  };
  for (const AllowanceCase& c : cases) {
    ServiceHarness t;
    t.service.set_allowance(c.limit, c.used);
    std::vector<std::string> ids = arxiv_ids(c.arxiv);
    for (int i = 0; i < c.dois; ++i) ids.push_back(fmt::format("doi:10.1000/d{}", i));
    // Every second identifier is put in the library, so the free ones are scattered and a first
    // batch of three has to be picked out of the list.
    for (int i = 0; i < c.in_library; ++i) t.service.library_has(ids[static_cast<size_t>(i) * 2], 500 + i);
    auto paths = t.one_pdf_each(ids);
    UpReport report;
    auto done = request_imports(t.core(), t.the_link(), paths, c.confirmed, report);
    ASSERT_TRUE(done) << c.name << ": " << done.error().message;
    EXPECT_EQ(report.pending, c.pending) << c.name;
    EXPECT_EQ(sizes(t.service.posted()), c.posted) << c.name;
    // Only arXiv identifiers are looked up, so the rows with 8 of them and 5 DOIs expect 8
    // lookups; the small batch of 4 needs none.
    EXPECT_EQ(t.service.count("GET /papers/arxiv/"), c.lookups) << c.name;
    EXPECT_EQ(report.waiting_for_allowance, c.waiting) << c.name;
    // The outer result is the store call, the inner optional the value. The question must be
    // stored exactly when it is reported, in the same serialized form.
    auto stored = *store::kv_get(*t.h.core->store, store::sync_key("pending", t.link));
    EXPECT_EQ(stored.has_value(), c.pending.has_value()) << c.name;
    if (c.pending) {
      EXPECT_EQ(*stored, sync::serialize_pending_confirmation(*c.pending)) << c.name;
    }
  }
}

// "arxiv:" sorts before "doi:", so the 6 places left go to 2301.00010 up to 2301.00015. The last
// two arXiv papers and all five DOIs are marked as waiting.
TEST(ImportAllowance, ConfirmedSendsTheFirstInByteOrder) {
  ServiceHarness t;
  t.service.set_allowance(50, 44);
  std::vector<std::string> ids = arxiv_ids(8);
  for (int i = 0; i < 5; ++i) ids.push_back(fmt::format("doi:10.1000/d{}", i));
  auto paths = t.one_pdf_each(ids);
  UpReport report;
  ASSERT_TRUE(request_imports(t.core(), t.the_link(), paths, true, report));
  ASSERT_EQ(t.service.posted().size(), 1u);
  EXPECT_EQ(t.service.posted()[0], arxiv_ids(6));
  EXPECT_TRUE(t.record("2301.00016.pdf").waiting);
  EXPECT_TRUE(t.record("10.1000_d4.pdf").waiting);
  EXPECT_FALSE(t.record("2301.00010.pdf").waiting);
}

// ---------------------------------------------------------------- following

namespace {

// Sends one PDF, then follows it.
struct Followed {
  ServiceHarness t;
  uint64_t slept_ms = 0;
  // The settings are tuned while the harness is being built, and the progress is set before the
  // import is sent.
  explicit Followed(std::vector<std::string> progress,
                    const std::function<void(app::SyncSettings&)>& tune = {})
      : t(tune) {
    t.service.set_progress(std::move(progress));
    auto paths = t.one_pdf_each({"arxiv:2301.00010"});
    UpReport report;
    // An `ASSERT_` macro returns from its function with a value and cannot be used in a
    // constructor, so this is an `EXPECT_`.
    EXPECT_TRUE(request_imports(t.core(), t.the_link(), paths, false, report));
  }
  StageResult<Unit> follow() {
    // Time is read from the harness clock on both sides of the call, so the result is the time the
    // code asked to wait, not how long the test took.
    const uint64_t before = t.h.clock->now_ms();
    auto r = follow_imports(t.core(), t.the_link());
    slept_ms = t.h.clock->now_ms() - before;
    return r;
  }
  // Whole waits of follow_wait (5 s) between polls; request spacing is far smaller.
  uint64_t sleeps() const { return slept_ms / 5000; }
  size_t polls() const { return t.service.count("GET /projects/7/imports"); }
};

}  // namespace

// Two polls with one wait between them: there is no wait before the first poll or after the one
// that settles the paper.
TEST(FollowImports, PreparingThenAdded) {
  Followed f({"fetching", "chunked"});
  ASSERT_TRUE(f.follow());
  EXPECT_EQ(f.polls(), 2u);
  EXPECT_EQ(f.sleeps(), 1u);
  EXPECT_EQ(f.t.record("2301.00010.pdf").state, PdfState::Added);
}

// Running out of polls is not an error. The record stays queued and sent, and each of the three
// polls publishes its position: 0, 1 and 2 of 3.
TEST(FollowImports, StillQueuedAfterTheLastPoll) {
  Followed f({"queued"});
  // Subscribed before following starts, so the first status is not missed.
  auto rx = f.t.h.core->sync->link_updates->subscribe();
  ASSERT_TRUE(f.follow());
  EXPECT_EQ(f.polls(), 3u);
  EXPECT_EQ(f.sleeps(), 2u);
  std::vector<sync::LinkStatus> want;
  for (uint64_t i = 0; i < 3; ++i)
    want.push_back(sync::LinkStatus::syncing(sync::SyncStage::FollowingImports, i, 3));
  EXPECT_EQ(mo::testing::take_statuses(rx), want);
  auto r = f.t.record("2301.00010.pdf");
  EXPECT_EQ(r.state, PdfState::Queued);
  EXPECT_TRUE(r.sent);
}

// The identifier in the reply matches nothing here, so the record has to be found by paper id
// 1000. "failed" settles it after one poll, and as the reply carries no error text, a fixed
// sentence becomes the detail.
TEST(FollowImports, MatchedByPaperIdAndFailedWithoutAnError) {
  Followed f({"queued"});
  f.t.service.script("GET /projects/7/imports",
                     {{200, R"({"imports":[{"import_id":1,"status":"failed","identifier":"arxiv:9999.99999",)"
                            R"("paper_id":1000,"counted":true,"created_at":"x"}],"allowance":{}})"}});
  ASSERT_TRUE(f.follow());
  EXPECT_EQ(f.polls(), 1u);
  auto r = f.t.record("2301.00010.pdf");
  EXPECT_EQ(r.state, PdfState::Failed);
  EXPECT_EQ(r.detail, "the server could not prepare this paper");
}

// A setting of 0 polls still gives one, with no wait.
TEST(FollowImports, ZeroPollsMeansOneAndNothingSentMeansNone) {
  Followed f({"queued"}, [](app::SyncSettings& s) { s.follow_polls = 0; });
  ASSERT_TRUE(f.follow());
  EXPECT_EQ(f.polls(), 1u);
  EXPECT_EQ(f.sleeps(), 0u);

  ServiceHarness t;
  t.one_pdf_each({"arxiv:2301.00010"});  // queued, never sent
  // The record here is queued but not sent, so there is nothing to follow: no request is made and
  // no status is published.
  auto rx = t.h.core->sync->link_updates->subscribe();
  ASSERT_TRUE(follow_imports(t.core(), t.the_link()));
  EXPECT_EQ(t.service.count("GET"), 0u);
  EXPECT_TRUE(mo::testing::take_statuses(rx).empty());
}
