// Saving a paper end to end: against the mock site, and against a test
// server answering the mock paper's routes where a test changes one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/base/crypto.h"
#include "core/base/json.h"
#include "core/mock/mock_api.h"
#include "core/mock/mock_site.h"
#include "core/offline/ops_impl.h"
#include "core/offline/paper_lock.h"
#include "core/offline/save.h"
#include "offline/library_harness.h"

using namespace mo;
using namespace mo::offline;
using app::OfflineStage;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using mo::testing::LibraryHarness;
using mo::testing::read_file;
namespace fs = std::filesystem;
namespace mt = mo::testing;

namespace {

// The order in which an undisturbed first save records its steps. Steps that are redone move to
// the end of the list, so resumed and refreshed saves are compared with other texts.
const std::string kAllSteps =
    "meta,transcript,figures,pdf,insights,references,citations,evidence,index,manifest";

// The job id is carried into the progress events, which is how the tests tell whose events they
// read.
SaveOptions with_job(int64_t id) {
  SaveOptions o;
  o.job_id = id;
  return o;
}
// Redoes every step of a ready paper except the PDF.
SaveOptions refresh() {
  SaveOptions o;
  o.refresh = true;
  return o;
}
// Redoes only the PDF and the manifest of a ready paper.
SaveOptions retry_pdf() {
  SaveOptions o;
  o.retry_pdf = true;
  return o;
}

// Keeps the recorded order, so comparisons also check which steps ran later than others.
std::string steps_text(const store::BundleRow& row) { return store::join_steps(row.steps_done); }

// The false turns parse exceptions off: bad text gives a discarded value. Keys are sorted on
// parsing, so the order of fields in a file has to be checked on its raw text.
json::SortedJson read_json(const fs::path& p) {
  return json::SortedJson::parse(read_file(p), nullptr, false);
}

// Against the program's own mock site, with the test-mock client timings.
class SaveAgainstMockSite : public ::testing::Test {
 protected:
  SaveAgainstMockSite() : site(mock::start_mock_site()), h(site.base_url() + "api") {}
  // Must stay declared before h, which takes the site's address when it is built.
  mock::MockSite site;
  LibraryHarness h;
};

// Against a test server that answers like the mock API.
class SaveAgainstServer : public ::testing::Test {
 protected:
  // The mock routes are set up first, so a test can replace a single one and leave the others
  // answering as usual.
  SaveAgainstServer() : h(http.base_url()) { mt::serve_mock_paper(http); }
  OfflineResult<SavedBundle> save(SaveOptions options = {}) {
    return save_paper_offline(h.lib(), 1, options);
  }
  // Must stay declared before h, which needs the server's address when it is built.
  HttpFixture http;
  LibraryHarness h;
};

}  // namespace

TEST_F(SaveAgainstMockSite, SavesTheMockPaperWithEveryFileRecorded) {
  auto saved = save_paper_offline(h.lib(), 1, with_job(4));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_FALSE(saved->nothing_to_do);

  const fs::path dir = h.bundle(1);
  for (const char* name : {"meta.json", "insights.json", "references.json", "citations.json",
                           "evidence.json", "paper.md", "figures.json", "manifest.json",
                           "figures/fig1.png"})
    EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
  // The transcript's working file exists between steps, and a finished save must not leave it
  // behind.
  EXPECT_FALSE(fs::exists(dir / "paper.md.src"));
  EXPECT_FALSE(fs::exists(dir / "paper.pdf"));

  // The figure link points at the saved figure; the bytes are the service's.
  std::string md = read_file(dir / "paper.md");
  EXPECT_NE(md.find("![Figure 1](figures/fig1.png)"), std::string::npos);
  EXPECT_EQ(md.find("images/fig1.png"), std::string::npos);
  EXPECT_EQ(read_file(dir / "figures/fig1.png"), mock::mock_figure_png());
  EXPECT_EQ(read_json(dir / "figures.json"),
            json::SortedJson::parse(R"([{"from":"images/fig1.png","to":"figures/fig1.png"}])"));

  // Every recorded file hashes to its row; the manifest lists all but itself.
  auto rows = h.files(1);
  // The nine names checked above, manifest.json included. The manifest lists eight because it does
  // not list itself.
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& r : rows) {
    std::string bytes = read_file(dir / r.rel_path);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), r.size) << r.rel_path;
    EXPECT_EQ(crypto::sha256_hex(bytes), r.sha256) << r.rel_path;
  }
  auto manifest = read_json(dir / "manifest.json");
  ASSERT_EQ(manifest["files"].size(), 8u);
  // First by name, although meta.json is written earlier: the list does not follow the order of
  // saving.
  EXPECT_EQ(manifest["files"][0]["path"], "citations.json");
  // A paper without a PDF is not a failure. The reason is recorded, the pdf step counts as done
  // and the paper still becomes ready.
  EXPECT_EQ(manifest["pdf"], json::SortedJson::parse(
                                 R"({"reason":"no_pdf_available","status":"none"})"));
  EXPECT_EQ(manifest["transcript"]["status"], "succeeded");
  EXPECT_EQ(manifest["transcript"]["total_chars"], 136);
  EXPECT_EQ(manifest["paper_id"], 1);
  // Pretty with two spaces, no final line break; meta.json keeps field order.
  std::string meta = read_file(dir / "meta.json");
  EXPECT_TRUE(meta.starts_with("{\n  \"id\": 1,\n  \"title\": "));
  EXPECT_TRUE(meta.ends_with("}"));
  auto evidence = read_json(dir / "evidence.json");
  EXPECT_EQ(evidence["projects"][0]["project_id"], 7);
  EXPECT_EQ(evidence["projects"][0]["project_name"], "Mock project");
  EXPECT_EQ(evidence["projects"][0]["items"].size(), 1u);

  auto row = h.row(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, store::BundleState::Ready);
  EXPECT_EQ(steps_text(*row), kAllSteps);
  EXPECT_EQ(row->transcript_status, "succeeded");
  // The hash is of the text as the service sent it. paper.md has its figure links rewritten, so
  // its own file row holds a different hash.
  EXPECT_EQ(row->transcript_sha256, crypto::sha256_hex(mock::mock_transcript_text()));
  EXPECT_EQ(row->pdf_status, "none");
  EXPECT_EQ(row->pdf_reason, "no_pdf_available");
  // Equal on a first save; a later refresh moves only checked_at.
  EXPECT_EQ(row->saved_at, row->checked_at);
  EXPECT_FALSE(row->error);
  EXPECT_TRUE(h.has_paper_row(1));

  // The text is searchable: header row plus one row per section.
  EXPECT_EQ(h.fts_match("photons"), std::vector<int64_t>{1});
  EXPECT_EQ(h.fts_match("rayleigh"), std::vector<int64_t>{1});

  auto events = h.events();
  ASSERT_FALSE(events.empty());
  // Job 4, paper 1, ten of ten steps and no message. Ten is the number of names in kAllSteps.
  EXPECT_EQ(events.back(), (app::OfflineProgress{4, 1, std::nullopt, OfflineStage::Done, 10, 10,
                                                 std::nullopt}));
  // Transcript and figures events are left out, and they are steps 2 and 3. That is why the counts
  // go from 1 for meta straight to 4 for the PDF, then one by one to 10 for the manifest.
  std::vector<uint64_t> step_done;
  for (const auto& e : events)
    if (e.stage != OfflineStage::Transcript && e.stage != OfflineStage::Figures &&
        e.stage != OfflineStage::Done)
      step_done.push_back(e.done);
  EXPECT_EQ(step_done, (std::vector<uint64_t>{1, 4, 5, 6, 7, 8, 9, 10}));

  // A second save of the ready paper does nothing and says so.
  auto again = save_paper_offline(h.lib(), 1, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->nothing_to_do);
  // The count comes from the files already recorded, as this call saved none.
  EXPECT_EQ(again->file_count, 9);
  EXPECT_TRUE(h.events().empty());
}

TEST_F(SaveAgainstServer, FailedStepIsRecordedAndTheNextSaveResumesThere) {
  // References is the sixth step, so five steps are finished and recorded when this answer ends
  // the save.
  http.replies("/papers/1/references", {{500, "boom", {}, "text/plain"}});
  auto first = save();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "HTTP 500 from /papers/1/references");
  auto row = h.row(1);
  ASSERT_TRUE(row);
  // The state stays Saving and not Failed, with the finished steps and the error kept in the row
  // for the next save to pick up.
  EXPECT_EQ(row->state, store::BundleState::Saving);
  EXPECT_EQ(steps_text(*row), "meta,transcript,figures,pdf,insights");
  EXPECT_EQ(row->error, "HTTP 500 from /papers/1/references");
  auto events = h.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().stage, OfflineStage::Failed);
  EXPECT_EQ(events.back().message, "HTTP 500 from /papers/1/references");

  http.on("/papers/1/references", mt::answer_like_mock);
  auto second = save();
  ASSERT_TRUE(second) << second.error().display();
  events = h.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().stage, OfflineStage::References);
  // The five steps kept from the first run are counted, so the first event of the resumed save
  // already says 6.
  EXPECT_EQ(events.front().done, 6u);
  // One request over both saves: the finished steps were not fetched again.
  EXPECT_EQ(http.requests("/papers/1").size(), 1u);
  EXPECT_EQ(http.requests("/papers/1/transcript").size(), 1u);
  auto done = h.row(1);
  ASSERT_TRUE(done);
  EXPECT_EQ(steps_text(*done), kAllSteps);
  // A save that succeeds clears the error left by the one before.
  EXPECT_FALSE(done->error);
}

// Files a finished step wrote that are gone (or cut short) by the time the
// save resumes: those steps run again, with the text behind lost figures and
// the manifest, so the paper never turns ready with a hole in it.
TEST_F(SaveAgainstServer, ResumedSaveRedoesStepsWhoseFilesAreGone) {
  http.replies("/papers/1/references", {{500, "boom", {}, "text/plain"}});
  ASSERT_FALSE(save());
  ASSERT_EQ(steps_text(*h.row(1)), "meta,transcript,figures,pdf,insights");
  // Three kinds of damage: a missing file, a missing folder and a file of the wrong size. Only the
  // PDF step comes through untouched.
  fs::remove(h.bundle(1) / "meta.json");
  fs::remove_all(h.bundle(1) / "figures");
  mt::write_file(h.bundle(1) / "insights.json", "{");  // not the size recorded

  http.on("/papers/1/references", mt::answer_like_mock);
  auto second = save();
  ASSERT_TRUE(second) << second.error().display();
  // Steps with damaged files are struck from the list and added again as they are redone. pdf was
  // the only one left standing, so it now comes first.
  EXPECT_EQ(steps_text(*h.row(1)),
            "pdf,meta,transcript,figures,insights,references,citations,evidence,index,manifest");
  // One request from each save, since meta.json had to be fetched again.
  EXPECT_EQ(http.requests("/papers/1").size(), 2u);
  EXPECT_EQ(http.requests("/papers/1/transcript").size(), 2u);  // its working file was gone
  EXPECT_EQ(http.requests("/papers/1/download").size(), 1u);    // the PDF was still whole
  for (const auto& f : h.files(1)) {
    auto size = fs::file_size(h.bundle(1) / f.rel_path);
    EXPECT_EQ(static_cast<int64_t>(size), f.size) << f.rel_path;
  }
  EXPECT_FALSE(fs::exists(h.bundle(1) / "paper.md.src"));
}

TEST_F(SaveAgainstServer, RefreshRedoesAllButThePdfAndKeepsSavedAt) {
  ASSERT_TRUE(save());
  auto before = *h.row(1);
  // Moves the clock so that checked_at can be told apart from the saved_at of the first save.
  h.clock->set_unix_now(1'700'100'000);
  auto refreshed = save(refresh());
  ASSERT_TRUE(refreshed) << refreshed.error().display();
  auto after = *h.row(1);
  EXPECT_EQ(after.saved_at, before.saved_at);
  EXPECT_EQ(after.checked_at, 1'700'100'000);
  EXPECT_EQ(http.requests("/papers/1").size(), 2u);
  // Still the request of the first save: a refresh leaves the PDF alone.
  EXPECT_EQ(http.requests("/papers/1/download").size(), 1u);
  // The figure on disk matches its row, so it is not fetched again.
  EXPECT_EQ(http.requests("/papers/1/images/fig1.png").size(), 1u);
  // pdf stays in the list while the other steps are struck and added again, which puts it in
  // front.
  EXPECT_EQ(steps_text(after), "pdf,meta,transcript,figures,insights,references,citations,"
                               "evidence,index,manifest");

  auto retry = save(retry_pdf());
  ASSERT_TRUE(retry);
  // Unchanged since the refresh, while the download count below goes from 1 to 2: only the PDF was
  // asked for again.
  EXPECT_EQ(http.requests("/papers/1").size(), 2u);
  EXPECT_EQ(http.requests("/papers/1/download").size(), 2u);
  // The manifest is redone along with the PDF because it records the PDF's status.
  EXPECT_EQ(steps_text(*h.row(1)), "meta,transcript,figures,insights,references,citations,"
                                   "evidence,index,pdf,manifest");
}

TEST_F(SaveAgainstServer, CancelDuringFiguresRemovesThePaper) {
  // The mark is set while the save is waiting for the figure, and the figure is still answered
  // normally. The save therefore ends because of the mark and not because of a failed request.
  http.on("/papers/1/images/fig1.png", [&](const ReceivedRequest& req, Response& res) {
    h.lib().cancelled_papers.insert(1);
    mt::answer_like_mock(req, res);
  });
  auto saved = save(with_job(9));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, OfflineError::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(h.bundle(1)));
  EXPECT_FALSE(h.row(1));
  EXPECT_TRUE(h.files(1).empty());
  EXPECT_EQ(h.fts_rows(1), 0);
  EXPECT_FALSE(h.has_paper_row(1));
  // The PDF step follows the figures, so an empty list shows that the save stopped before going
  // on.
  EXPECT_TRUE(http.requests("/papers/1/download").empty());
  auto events = h.events();
  ASSERT_FALSE(events.empty());
  // The last event is Removed and not Failed, with the counts back at 0 and the job id kept.
  EXPECT_EQ(events.back(), (app::OfflineProgress{9, 1, std::nullopt, OfflineStage::Removed, 0, 0,
                                                 std::nullopt}));
}

TEST_F(SaveAgainstServer, FirstSaveOverTheCapKeepsOnlyThePaperRow) {
  // The very first file already breaks the limit, so no step can finish.
  h.set_cap(100);  // meta.json alone is larger
  auto saved = save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "the storage cap of 100 bytes would be exceeded");
  EXPECT_FALSE(fs::exists(h.bundle(1)));
  EXPECT_FALSE(h.row(1));
  EXPECT_TRUE(h.files(1).empty());
  // Unlike a cancelled save, which removes the paper row too, this one drops only the bundle.
  EXPECT_TRUE(h.has_paper_row(1));
  auto events = h.events();
  // A lone Failed event: the meta step never counted as done, so no progress was sent before it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stage, OfflineStage::Failed);
  EXPECT_EQ(events[0].message, "the storage cap of 100 bytes would be exceeded");
}

TEST_F(SaveAgainstServer, TwoSavesOfOnePaperRunOneAfterTheOther) {
  // exchange gives true to the first request only. That one is held, and any later request goes
  // straight through.
  std::atomic<bool> first{true};
  http.on("/papers/1", [&](const ReceivedRequest& req, Response& res) {
    if (first.exchange(false)) http.stall();
    mt::answer_like_mock(req, res);
  });
  std::optional<OfflineResult<SavedBundle>> a, b;
  // The held request keeps this save inside its meta step, still holding the paper's lock when the
  // second save starts.
  std::thread ta([&] { a = save(); });
  // Wait (real time, bounded) until the first save is inside its meta step.
  for (int i = 0; i < 1000 && http.requests("/papers/1").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread tb([&] { b = save(); });
  std::string key = paper_lock_key(h.lib().offline_root, 1);
  for (int i = 0; i < 1000 && paper_locks().waiters(key) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The second save is queued on the lock and has not begun to work on the files.
  EXPECT_EQ(paper_locks().waiters(key), 1u);
  // Must come before the joins: the first save waits for this answer and the second waits for the
  // first.
  http.release_stalls();
  ta.join();
  tb.join();
  ASSERT_TRUE(*a && *b);
  EXPECT_FALSE((*a)->nothing_to_do);
  // The second save looks at the paper once it has the lock, finds it ready and does nothing.
  EXPECT_TRUE((*b)->nothing_to_do);
  EXPECT_EQ(http.requests("/papers/1/transcript").size(), 1u);
  std::string md = read_file(h.bundle(1) / "paper.md");
  // One link changes from "images/" (7 characters) to "figures/" (8), so the file is one byte
  // longer than the service's text.
  EXPECT_EQ(md.size(), mock::mock_transcript_text().size() + 1);  // images/ -> figures/
  EXPECT_TRUE(md.starts_with("# Mock paper on Rayleigh scattering\n\nWhy"));
}

TEST_F(SaveAgainstServer, StoppedSaveLeavesItsStepsForTheNextRun) {
  std::stop_source stop;
  http.on("/papers/1/insights", [&](const ReceivedRequest& req, Response& res) {
    // The stop arrives in the middle of a request. Unlike a cancel, it must leave the files and
    // the row for a later run.
    stop.request_stop();
    mt::answer_like_mock(req, res);
  });
  auto saved = save_paper_offline(h.lib(), 1, {}, stop.get_token());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, OfflineError::Kind::Stopped);
  auto row = h.row(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, store::BundleState::Saving);
  // Being stopped is not a failure, so no error is recorded and no Failed event may be sent.
  EXPECT_FALSE(row->error);
  // Only the start is compared, because the insights step may or may not be recorded by the time
  // the stop is noticed.
  EXPECT_TRUE(steps_text(*row).starts_with("meta,transcript,figures,pdf"));
  EXPECT_TRUE(fs::exists(h.bundle(1) / "meta.json"));
  for (const auto& e : h.events()) EXPECT_NE(e.stage, OfflineStage::Failed);
}

TEST_F(SaveAgainstServer, OperationsSaveThroughTheLibrary) {
  auto shared = std::shared_ptr<app::OfflineLibrary>(h.library);
  LibraryOfflineOps ops(shared);
  PaperSaveRequest request;
  // The id has to travel from the request through the save options into the events; the last event
  // below must carry 3.
  request.job_id = 3;
  ASSERT_TRUE(ops.save_paper(1, request, {}));
  auto events = h.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().job_id, 3);
  EXPECT_EQ(events.back().stage, OfflineStage::Done);
  EXPECT_EQ(h.row(1)->state, store::BundleState::Ready);
}
