// The transcript and figures steps on their own, against a test server.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/base/json.h"
#include "core/mock/mock_api.h"
#include "core/offline/steps.h"
#include "offline/library_harness.h"

using namespace mo;
using namespace mo::offline;
using app::OfflineStage;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using mo::testing::LibraryHarness;
using mo::testing::read_file;
using mo::testing::write_file;
namespace fs = std::filesystem;
namespace mt = mo::testing;
using json::SortedJson;

namespace {

// Drives transcript_step and figures_step directly, with the local test server's address given to
// the library harness. A test sets up replies, builds a context for paper 1, may put files of an
// earlier save in the bundle folder, runs a step and then compares files, rows, events and
// requests.
class TextStepsTest : public ::testing::Test {
 protected:
  TextStepsTest() : h(http.base_url()) {}

  // A context over a saving bundle of paper 1, as the driver would build it.
  SaveContext context(store::BundleRow row = {}) {
    // Set whatever the caller's row holds, since the bundle folder and the served paths are those
    // of paper 1 as well.
    row.paper_id = 1;
    EXPECT_TRUE(store::upsert_bundle(h.db(), row, 1));
    // Makes the bundle folder along with figures inside it, so a test can write paper.md.src or an
    // old figure once it has its context. Writing them before this call would find no folder.
    fs::create_directories(h.bundle(1) / "figures");
    return make_save_context(h.lib(), 1, {}, row, 0, 1'000'000'000);
  }
  // The offsets of the transcript requests received.
  std::vector<std::string> offsets() {
    std::vector<std::string> out;
    for (const auto& r : http.requests("/papers/1/transcript")) out.push_back(r.param("offset"));
    return out;
  }
  // Windows of 100,000 characters of "a", "b" and "c": next_offset 100000,
  // 200000, then none.
  void serve_three_windows() {
    http.on("/papers/1/transcript", [](const ReceivedRequest& req, Response& res) {
      int64_t offset = std::stoll(req.param("offset"));
      // The letter comes from the offset: 0 / 100,000 adds nothing and gives 'a', 100,000 gives
      // 'b' and 200,000 gives 'c'. A window fetched twice or out of order would therefore show in
      // the joined text.
      SortedJson w{{"status", "succeeded"},
                   {"offset", offset},
                   {"total_chars", 300'000},
                   {"markdown", std::string(100'000, static_cast<char>('a' + offset / 100'000))}};
      // At offset 200,000 the comparison is false, so the third window carries null, which ends
      // the download.
      w["next_offset"] = offset < 200'000 ? SortedJson(offset + 100'000) : SortedJson(nullptr);
      res.set_content(json::to_compact(w), "application/json");
    });
  }
  static std::string three_windows() {
    return std::string(100'000, 'a') + std::string(100'000, 'b') + std::string(100'000, 'c');
  }

  // Must stay above h: members are built in the order they are declared, and the constructor
  // passes this server's base_url() to h. The harness is also destroyed first, while the server
  // still exists.
  HttpFixture http;
  LibraryHarness h;
};

}  // namespace

TEST_F(TextStepsTest, TranscriptArrivesWindowByWindow) {
  serve_three_windows();
  auto ctx = context();
  ASSERT_TRUE(transcript_step(ctx));
  EXPECT_EQ(offsets(), (std::vector<std::string>{"0", "100000", "200000"}));
  EXPECT_EQ(read_file(h.bundle(1) / "paper.md.src"), three_windows());
  EXPECT_EQ(ctx.bundle.transcript_status, "succeeded");
  EXPECT_EQ(ctx.bundle.transcript_total_chars, 300'000);
  // The null of the last window ends up as 0, so a finished transcript leaves no offset to resume
  // from.
  EXPECT_EQ(ctx.bundle.transcript_next_offset, 0);
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  for (const auto& e : h.events()) {
    EXPECT_EQ(e.stage, OfflineStage::Transcript);
    // One event follows each window, giving the characters received so far against total_chars,
    // not the size of that window.
    progress.emplace_back(e.done, e.total);
  }
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {100'000, 300'000}, {200'000, 300'000}, {300'000, 300'000}}));
}

// A recorded offset is used when paper.md.src holds exactly that much text. With 100,000
// characters held, requests go on from 100,000; with 99,999 held, the step begins again at 0. The
// final file is the same in both cases, so a restart must replace the short text and not append to
// it.
TEST_F(TextStepsTest, ResumesOnlyFromAWorkingFileOfTheRecordedLength) {
  serve_three_windows();
  struct Case {
    size_t held_chars;
    std::vector<std::string> offsets;
  };
  for (const Case& c : {Case{100'000, {"100000", "200000"}}, Case{99'999, {"0", "100000", "200000"}}}) {
    SCOPED_TRACE(c.held_chars);
    store::BundleRow row;
    row.transcript_next_offset = 100'000;
    auto ctx = context(row);
    write_file(h.bundle(1) / "paper.md.src", std::string(c.held_chars, 'a'));
    // The server keeps the requests of both cases, so those after this count are the ones made by
    // the current case.
    size_t before = http.requests("/papers/1/transcript").size();
    ASSERT_TRUE(transcript_step(ctx));
    auto all = offsets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.offsets);
    EXPECT_EQ(read_file(h.bundle(1) / "paper.md.src"), three_windows());
  }
}

// Both faults are caught after a well-formed 200 reply. A next_offset equal to the offset just
// asked for would make the step request the same window for ever, and a later window that is no
// longer "succeeded" cannot be joined to the text already received.
TEST_F(TextStepsTest, TranscriptFaultsEndTheSave) {
  struct Case {
    std::vector<mt::CannedReply> windows;
    std::string error;
    int64_t next_offset_after;
  };
  const std::string stuck = R"({"status":"succeeded","markdown":"x","next_offset":0})";
  // An offset of 1 is past 0, so this window is accepted and a second request follows, which gets
  // the pending reply.
  const std::string first = R"({"status":"succeeded","markdown":"x","next_offset":1})";
  const std::string pending = R"({"status":"pending"})";
  const Case cases[] = {
      {{{200, stuck, {}, "application/json"}},
       "unexpected response from /papers/1/transcript: the transcript did not advance past "
       "offset 0",
       0},
      {{{200, first, {}, "application/json"}, {200, pending, {}, "application/json"}},
       "unexpected response from /papers/1/transcript: the transcript changed while it was being "
       "downloaded",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    http.replies("/papers/1/transcript", c.windows);
    auto ctx = context();
    auto r = transcript_step(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // In the second case the first window had already given next_offset 1, yet the row ends at 0.
    // A later save thus starts from the beginning and does not join two different texts.
    EXPECT_EQ(h.row(1)->transcript_next_offset, c.next_offset_after);
  }
}

// A restricted reply has a reason and a source link but no markdown. transcript_step stores these
// fields and removes the old paper.md. figures_step then succeeds although there is no
// paper.md.src, which would be an error for a "succeeded" transcript, and clears out the old
// figures.
TEST_F(TextStepsTest, RestrictedTextSavesNoMarkdown) {
  http.reply("/papers/1/transcript", 200,
             R"({"status":"restricted","reason":"license","source_url":"https://x.test/p","total_chars":50})",
             {}, "application/json");
  auto ctx = context();
  // Left by an earlier save of the paper.
  write_file(h.bundle(1) / "paper.md", "old");
  // The leftovers have rows as well as files, because both must go: files(1) has to be empty at
  // the end.
  ASSERT_TRUE(store::upsert_bundle_file(h.db(), 1, "paper.md", "transcript", 3, "00"));
  write_file(h.bundle(1) / "figures/old.png", "png");
  ASSERT_TRUE(store::upsert_bundle_file(h.db(), 1, "figures/old.png", "figure", 3, "00"));

  ASSERT_TRUE(transcript_step(ctx));
  EXPECT_EQ(ctx.bundle.transcript_status, "restricted");
  EXPECT_EQ(ctx.bundle.transcript_reason, "license");
  EXPECT_EQ(ctx.bundle.transcript_source_url, "https://x.test/p");
  EXPECT_EQ(ctx.bundle.transcript_total_chars, 50);
  EXPECT_FALSE(fs::exists(h.bundle(1) / "paper.md"));
  EXPECT_FALSE(fs::exists(h.bundle(1) / "paper.md.src"));

  ASSERT_TRUE(figures_step(ctx));
  EXPECT_TRUE(h.files(1).empty());
  EXPECT_FALSE(fs::exists(h.bundle(1) / "figures/old.png"));
  EXPECT_TRUE(http.requests("/papers/1/images/fig.png").empty());
}

// The service's status is kept as it came, an empty one too (the reader
// tells an empty status from a paper never saved).
TEST_F(TextStepsTest, StatusWithoutTextIsStoredAsSent) {
  for (const char* body : {R"({"status":""})", R"({})"}) {
    SCOPED_TRACE(body);
    http.reply("/papers/1/transcript", 200, body, {}, "application/json");
    auto ctx = context();
    ASSERT_TRUE(transcript_step(ctx));
    // The optional must hold an empty string and not be nullopt, even for the body {} which has no
    // status field.
    EXPECT_EQ(ctx.bundle.transcript_status, std::optional<std::string>(""));
  }
}

// Links are matched to figures by their decoded target, so the three links to fig.png, one of them
// written with "./", cost one request. "Fig%201.png" is fetched as "Fig 1.png" and saved as
// Fig_1.png. That name is then taken, so the server's own Fig_1.png is saved as Fig_1-2.png.
TEST_F(TextStepsTest, EachFigureIsFetchedOnceAndEveryLinkRewritten) {
  const std::string png(mock::mock_figure_png());
  http.reply("/papers/1/images/fig.png", 200, png, {}, "image/png");
  http.reply("/papers/1/images/Fig 1.png", 200, "one", {}, "image/png");
  http.reply("/papers/1/images/Fig_1.png", 200, "two", {}, "image/png");
  // gone.png is unknown to the server: a 404.
  const std::string text =
      "![a](images/fig.png)\n![b](./images/fig.png)\n![c](images/fig.png)\n"
      "![d](images/gone.png)\n![e](images/Fig%201.png) ![f](images/Fig_1.png)\n";
  store::BundleRow row;
  row.transcript_status = "succeeded";
  auto ctx = context(row);
  write_file(h.bundle(1) / "paper.md.src", text);
  // A figure of an earlier save that the text no longer links to.
  write_file(h.bundle(1) / "figures/stale.png", "x");
  ASSERT_TRUE(store::upsert_bundle_file(h.db(), 1, "figures/stale.png", "figure", 1, "00"));

  ASSERT_TRUE(figures_step(ctx));
  EXPECT_EQ(http.requests("/papers/1/images/fig.png").size(), 1u);
  EXPECT_EQ(http.requests("/papers/1/images/gone.png").size(), 1u);
  bool encoded = false;
  // Requests are looked up by the decoded path, while target holds the path as it was sent, where
  // the space must be %20.
  for (const auto& r : http.requests("/papers/1/images/Fig 1.png"))
    encoded = r.target == "/papers/1/images/Fig%201.png";
  EXPECT_TRUE(encoded);

  // The 404 for gone.png does not fail the step: its link keeps the original target while the
  // others are rewritten.
  EXPECT_EQ(read_file(h.bundle(1) / "paper.md"),
            "![a](figures/fig.png)\n![b](figures/fig.png)\n![c](figures/fig.png)\n"
            "![d](images/gone.png)\n![e](figures/Fig_1.png) ![f](figures/Fig_1-2.png)\n");
  EXPECT_EQ(read_file(h.bundle(1) / "figures/fig.png"), png);
  EXPECT_EQ(read_file(h.bundle(1) / "figures/Fig_1.png"), "one");
  EXPECT_EQ(read_file(h.bundle(1) / "figures/Fig_1-2.png"), "two");
  // There is one entry for each distinct spelling of a link, in the order of the text. fig.png
  // therefore appears twice with the same "to", and gone.png, which was not saved, does not
  // appear.
  EXPECT_EQ(json::SortedJson::parse(read_file(h.bundle(1) / "figures.json")),
            json::SortedJson::parse(R"([
              {"from": "images/fig.png", "to": "figures/fig.png"},
              {"from": "./images/fig.png", "to": "figures/fig.png"},
              {"from": "images/Fig%201.png", "to": "figures/Fig_1.png"},
              {"from": "images/Fig_1.png", "to": "figures/Fig_1-2.png"}])"));
  EXPECT_FALSE(fs::exists(h.bundle(1) / "figures/stale.png"));
  // The working file is removed once paper.md is written, which is why the second run below has to
  // put it back first.
  EXPECT_FALSE(fs::exists(h.bundle(1) / "paper.md.src"));
  std::set<std::string> recorded;
  for (const auto& f : h.files(1)) recorded.insert(f.rel_path);
  EXPECT_EQ(recorded, (std::set<std::string>{"figures.json", "figures/Fig_1-2.png",
                                             "figures/Fig_1.png", "figures/fig.png", "paper.md"}));
  // Three plan entries saved and one skipped: progress counts the plan.
  std::vector<uint64_t> done;
  for (const auto& e : h.events()) done.push_back(e.done);
  EXPECT_EQ(done, (std::vector<uint64_t>{1, 2, 3}));  // Fig 1, Fig_1, fig; gone is skipped

  // Run again from the same text: files that match their rows are kept.
  write_file(h.bundle(1) / "paper.md.src", text);
  ASSERT_TRUE(figures_step(ctx));
  EXPECT_EQ(http.requests("/papers/1/images/fig.png").size(), 1u);
}

// The row says the transcript is done but its text is gone. The step fails and also takes
// "transcript" out of steps_done, so that the next save fetches the text again; without that, each
// retry would meet the same error. "meta" stays done.
TEST_F(TextStepsTest, MissingWorkingFileSendsTheSaveBackToTheTranscript) {
  store::BundleRow row;
  row.transcript_status = "succeeded";
  row.steps_done = {"meta", "transcript"};
  auto ctx = context(row);
  auto r = figures_step(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "file error: the transcript source file is missing");
  EXPECT_EQ(h.row(1)->steps_done, std::vector<std::string>{"meta"});
}

// The reply of 1,500 bytes is larger than the whole cap of 1,000. Unlike a 404, this ends the step
// with an error and is not skipped.
TEST_F(TextStepsTest, FigureRequestIsLimitedToTheRoomLeft) {
  http.reply("/papers/1/images/big.png", 200, std::string(1'500, 'x'), {}, "image/png");
  store::BundleRow row;
  row.transcript_status = "succeeded";
  auto ctx = context(row);
  ctx.target.cap = 1'000;
  write_file(h.bundle(1) / "paper.md.src", "![x](images/big.png)");
  auto r = figures_step(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the storage cap of 1000 bytes would be exceeded");
}

// Each call adds the name it returns to taken, so repeated calls with one name count upwards from
// -2. The number goes before the extension, or at the end when there is none. A leading dot does
// not start an extension, so ".x" becomes ".x-2".
TEST(FigureNames, UniqueNamesAndEncodedSegments) {
  std::set<std::string> taken;
  EXPECT_EQ(figure_unique_name("fig.png", taken), "fig.png");
  EXPECT_EQ(figure_unique_name("fig.png", taken), "fig-2.png");
  EXPECT_EQ(figure_unique_name("fig.png", taken), "fig-3.png");
  EXPECT_EQ(figure_unique_name("figure", taken), "figure");
  EXPECT_EQ(figure_unique_name("figure", taken), "figure-2");
  EXPECT_EQ(figure_unique_name("_hidden", taken), "_hidden");
  EXPECT_EQ(figure_unique_name(".x", taken), ".x");
  EXPECT_EQ(figure_unique_name(".x", taken), ".x-2");

  EXPECT_EQ(percent_encode_segment("fig 1.png"), "fig%201.png");
  EXPECT_EQ(percent_encode_segment("a-b_c.d~e"), "a-b_c.d~e");
  // Encoding works on bytes, so the two UTF-8 bytes of one letter give two escapes. The slash is
  // encoded too, which keeps a name within a single path segment.
  EXPECT_EQ(percent_encode_segment("\xc3\xa9/?"), "%C3%A9%2F%3F");
}
