// The PDF step against a test server: every outcome it records, the cap,
// revalidation with the entity tag, and a transfer cut short.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/base/crypto.h"
#include "core/offline/steps.h"
#include "offline/library_harness.h"

using namespace mo;
using namespace mo::offline;
using mo::testing::HttpFixture;
using mo::testing::ReceivedRequest;
using mo::testing::Response;
using mo::testing::LibraryHarness;
using mo::testing::read_file;
using mo::testing::write_file;
namespace fs = std::filesystem;
namespace mt = mo::testing;

namespace {

// Comes to 516 bytes (9 + 500 + 7), long enough for the cut-short test to send 100 of them and
// stop.
const std::string kPdf = "%PDF-1.7\n" + std::string(500, 'p') + "\n%%EOF\n";

// Gives each test its own server and library, with a download link already in place. The order of
// the two members matters: http is built first because the constructor of h needs its address.
class PdfStepTest : public ::testing::Test {
 protected:
  PdfStepTest() : h(http.base_url()) {
    link(http.url("/file.pdf?X-Amz-Signature=secret"));
  }
  // Answers the link request for paper 1 with the given address. Tests call it again, or set
  // another reply on the same path, to change what the step is told.
  void link(const std::string& url) {
    http.reply("/papers/1/download", 200,
               json::to_compact(json::SortedJson{
                   {"url", url}, {"filename", "p.pdf"}, {"source", "s3"}, {"format", "pdf"}}),
               {}, "application/json");
  }
  // Stores the row and builds the context from that same row, so database and context start out
  // equal. The folder must exist even when no file is saved, because no_leftovers lists it and
  // would throw on a missing one.
  SaveContext context(store::BundleRow row = {}, uint64_t cap = 1'000'000'000) {
    row.paper_id = 1;
    EXPECT_TRUE(store::upsert_bundle(h.db(), row, 1));
    fs::create_directories(h.bundle(1));
    return make_save_context(h.lib(), 1, {}, row, 0, cap);
  }
  // A saved PDF of `bytes` with its row, as an earlier save left it.
  store::BundleRow with_saved_pdf(const std::string& bytes, std::string etag = "\"v1\"") {
    store::BundleRow row;
    row.paper_id = 1;
    row.pdf_status = "ok";
    row.pdf_etag = etag;
    EXPECT_TRUE(store::upsert_bundle(h.db(), row, 1));
    fs::create_directories(h.bundle(1));
    write_file(h.bundle(1) / "paper.pdf", bytes);
    // Size and hash come from the bytes just written, so the copy counts as whole. A test that
    // wants a damaged copy changes the file afterwards and leaves this row alone.
    EXPECT_TRUE(store::upsert_bundle_file(h.db(), 1, "paper.pdf", "pdf",
                                          static_cast<int64_t>(bytes.size()),
                                          crypto::sha256_hex(bytes)));
    // Hand this row on to context; without it the context would start with no status and no tag.
    return row;
  }
  // A failed read and an absent row both come back as nullopt.
  std::optional<store::BundleFileRow> pdf_row() {
    auto r = store::get_bundle_file(h.db(), 1, "paper.pdf");
    return r ? *r : std::nullopt;
  }
  bool no_leftovers() {
    // The full stop at the end of the prefix spares paper.pdf itself and catches names that add
    // something to it, such as a partial download.
    for (const auto& e : fs::directory_iterator(h.bundle(1)))
      if (e.path().filename().string().starts_with("paper.pdf.")) return false;
    return true;
  }

  HttpFixture http;
  LibraryHarness h;
};

}  // namespace

TEST_F(PdfStepTest, DownloadedPdfIsRecordedWithItsTag) {
  // The quotes are part of the entity tag and are stored with it, so it can be sent back
  // unchanged.
  http.reply("/file.pdf", 200, kPdf, {{"ETag", "\"v1\""}}, "application/pdf");
  auto ctx = context();
  ASSERT_TRUE(pdf_step(ctx));
  EXPECT_EQ(ctx.bundle.pdf_status, "ok");
  EXPECT_EQ(ctx.bundle.pdf_etag, "\"v1\"");
  EXPECT_EQ(read_file(h.bundle(1) / "paper.pdf"), kPdf);
  auto row = pdf_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size, static_cast<int64_t>(kPdf.size()));
  EXPECT_EQ(row->sha256, crypto::sha256_hex(kPdf));
  EXPECT_TRUE(no_leftovers());
  // The signed link is fetched as given; the link request itself has no query.
  EXPECT_EQ(http.requests("/file.pdf")[0].target, "/file.pdf?X-Amz-Signature=secret");
  // The context began with an empty row, so there was no tag to send.
  EXPECT_FALSE(http.requests("/file.pdf")[0].has_header("If-None-Match"));
}

TEST_F(PdfStepTest, OutcomesThatLeaveThePaperWithoutAPdf) {
  struct Case {
    std::string name;
    int link_status;  // 0: the link is given
    // Zero in the rows where the link request fails: the outcome is settled before a file is
    // needed.
    int file_status;
    std::string body;
    std::string reason;
  };
  // A 404 for the link means there is no PDF, while a 500 is a failure with its status in the
  // reason. The server labels each file application/pdf, so "not_a_pdf" has to come from the
  // bytes: "%PDF" without the hyphen is refused, though "%PDF-old" passes elsewhere. The reason
  // for a failed download gives the status and no address.
  const Case cases[] = {
      {"no link", 404, 0, "", "no_pdf_available"},
      {"link error", 500, 0, "", "link_failed: HTTP 500 from /papers/1/download"},
      {"html", 0, 200, "<!doctype html><p>sign in</p>", "not_a_pdf"},
      {"four bytes", 0, 200, "%PDF", "not_a_pdf"},
      {"download error", 0, 403, "denied", "fetch_failed: HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link_status != 0)
      http.reply("/papers/1/download", c.link_status, "{}", {}, "application/json");
    else
      link(http.url("/file.pdf?sig=1"));
    http.reply("/file.pdf", c.file_status, c.body, {}, "application/pdf");
    // An earlier PDF goes too: after any outcome but "ok" there is none.
    auto ctx = context(with_saved_pdf(kPdf));
    // The step itself succeeds here: these outcomes are recorded in the bundle and do not end the
    // save.
    ASSERT_TRUE(pdf_step(ctx));
    EXPECT_EQ(ctx.bundle.pdf_status, "none");
    EXPECT_EQ(ctx.bundle.pdf_reason, c.reason);
    EXPECT_FALSE(ctx.bundle.pdf_etag);
    EXPECT_FALSE(fs::exists(h.bundle(1) / "paper.pdf"));
    EXPECT_FALSE(pdf_row());
    EXPECT_TRUE(no_leftovers());
  }
}

TEST_F(PdfStepTest, TagRevalidatesOnlyAWholeCopy) {
  // One handler serves both halves of the test. The tag "v1" gets a 304, anything else gets kPdf
  // with "v2", so the tag left in the bundle shows which way the step went.
  http.on("/file.pdf", [](const ReceivedRequest& req, Response& res) {
    if (req.header("If-None-Match") == "\"v1\"") {
      res.status = 304;
      return;
    }
    res.set_header("ETag", "\"v2\"");
    res.set_content(kPdf, "application/pdf");
  });
  // Whole copy: the tag is sent and a 304 keeps file, row and tag.
  auto ctx = context(with_saved_pdf("%PDF-old"));
  ASSERT_TRUE(pdf_step(ctx));
  EXPECT_EQ(http.requests("/file.pdf").back().header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(ctx.bundle.pdf_status, "ok");
  EXPECT_EQ(ctx.bundle.pdf_etag, "\"v1\"");
  EXPECT_EQ(read_file(h.bundle(1) / "paper.pdf"), "%PDF-old");
  EXPECT_EQ(pdf_row()->size, 8);

  // A file cut short since (its size no longer matches its row): no tag, so
  // the copy is fetched again rather than blessed by a 304.
  auto row = with_saved_pdf("%PDF-old");
  // The file now has 6 bytes while its row still says 8, and that difference is what holds the tag
  // back.
  write_file(h.bundle(1) / "paper.pdf", "%PDF-o");
  auto ctx2 = context(row);
  ASSERT_TRUE(pdf_step(ctx2));
  EXPECT_FALSE(http.requests("/file.pdf").back().has_header("If-None-Match"));
  EXPECT_EQ(read_file(h.bundle(1) / "paper.pdf"), kPdf);
  EXPECT_EQ(ctx2.bundle.pdf_etag, "\"v2\"");
}

TEST_F(PdfStepTest, SizeLimitFromTheCapAndThePdfLimit) {
  h.lib().settings.pdf_max_bytes = 1'000;
  struct Case {
    std::string name;
    uint64_t cap;
    size_t earlier;  // bytes of an earlier paper.pdf, 0: none
    size_t body;
    std::string outcome;
  };
  const Case cases[] = {
      // Room 600 < the PDF limit: the cap is why 800 bytes do not fit.
      {"cap", 600, 0, 800, "the storage cap of 600 bytes would be exceeded"},
      // Room above the PDF limit: the file itself is too large.
      {"too large", 1'000'000, 0, 1'500, "too_large"},
      // Earlier 500 bytes plus 100 bytes of room: a 550-byte PDF fits.
      {"replaces", 600, 500, 550, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix takes five bytes, so the body has exactly c.body bytes in all.
    http.reply("/file.pdf", 200, "%PDF-" + std::string(c.body - 5, 'x'), {}, "application/pdf");
    store::BundleRow row;
    if (c.earlier) row = with_saved_pdf("%PDF-" + std::string(c.earlier - 5, 'o'));
    auto ctx = context(row, c.cap);
    auto r = pdf_step(ctx);
    // Passing the cap ends the step with an error, whereas a file over the PDF limit is a recorded
    // reason on a step that succeeds. Both are folded into one string so that a single column can
    // hold them.
    std::string got = r ? (ctx.bundle.pdf_status == "ok" ? "ok" : *ctx.bundle.pdf_reason)
                        : r.error().display();
    EXPECT_EQ(got, c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(pdf_row()->size, static_cast<int64_t>(c.body));
    }
  }
}

TEST_F(PdfStepTest, TransferCutShortKeepsTheSavedCopy) {
  // The full 516 bytes are announced but only the first 100 are sent, which leaves the step
  // waiting in the middle of the body.
  http.on("/file.pdf", [&](const ReceivedRequest&, Response& res) {
    http.stall_mid_body(res, kPdf.size(), kPdf.substr(0, 100));
  });
  auto ctx = context(with_saved_pdf("%PDF-old", "\"v0\""));
  std::stop_source stop;
  ctx.stop = stop.get_token();
  // Waits until the request has reached the server, so the stop lands during the transfer and not
  // before it. The wait ends after about five seconds (1000 times 5 ms) even if no request comes.
  std::jthread stopper([&] {
    for (int i = 0; i < 1000 && http.requests("/file.pdf").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  auto r = pdf_step(ctx);
  stopper.join();
  ASSERT_FALSE(r);
  // A stop is no verdict on the PDF. Unlike a refused download, it leaves the earlier file, row
  // and status in place and removes only the partial file.
  EXPECT_EQ(r.error().kind, OfflineError::Kind::Stopped);
  EXPECT_EQ(read_file(h.bundle(1) / "paper.pdf"), "%PDF-old");
  EXPECT_EQ(pdf_row()->size, 8);
  EXPECT_EQ(ctx.bundle.pdf_status, "ok");
  EXPECT_TRUE(no_leftovers());
  http.release_stalls();
}

TEST_F(PdfStepTest, LostSignInEndsTheSave) {
  // Being signed out is returned as an error, not recorded as a failed link, and the status stays
  // unset because nothing was learned about the PDF.
  h.credentials->fail_current("signed out");
  auto ctx = context();
  auto r = pdf_step(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_signed_out());
  EXPECT_FALSE(ctx.bundle.pdf_status);
}

TEST(SignedLinks, QueriesAreCutFromTexts) {
  // The cut starts at the first "?" or "#" of an address and runs to the next space, so the full
  // stop after "frag" goes too. The scheme is matched in either case.
  EXPECT_EQ(strip_url_queries("fetch_failed: got https://b.s3.test/p.pdf?X-Amz-Signature=abc "
                              "and HTTP://x.test/a#frag."),
            "fetch_failed: got https://b.s3.test/p.pdf and HTTP://x.test/a");
  // A closing quote also ends the cut and is kept.
  EXPECT_EQ(strip_url_queries("\"https://h/p?q\" no_pdf_available"), "\"https://h/p\" no_pdf_available");
  // Without an address in front of them, the same marks are ordinary text.
  EXPECT_EQ(strip_url_queries("plain ? text # here"), "plain ? text # here");
}
