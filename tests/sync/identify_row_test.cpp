/*
 * Pins the exact wording a PdfRecord turns into: build_identify_row makes a row of texts from the
 * record, and serialize_identify_row writes that row as JSON. The JSON is compared as a whole
 * string, so key order, nulls and escaping are part of the check. Each test sets only the fields
 * it is about and leaves the rest at their defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sync/identify_row.h"

using namespace mo::sync;

namespace {

PdfRecord needs_help(NeedsHelpWhy why) {
  PdfRecord r;
  r.state = PdfState::NeedsHelp;
  r.why = why;
  return r;
}

std::optional<std::string> detail(const PdfRecord& r) { return build_identify_row("a.pdf", r).detail; }

TEST(IdentifyRow, AmbiguousRowAsTheWriterPutsIt) {
  PdfRecord r = needs_help(NeedsHelpWhy::ambiguous());
  // The candidates are out of order on purpose: the row must list them as stored, not sorted by
  // kind or value.
  r.candidates = {{IdKind::Doi, "10.1000/b", IdSource::on_page(2)},
                  {IdKind::Arxiv, "2301.00001", IdSource::file_name()},
                  {IdKind::Doi, "10.1000/a", IdSource::info()}};
  // Neither the paper's number nor the sent flag appears in the JSON below.
  r.paper_id = 7;
  r.sent = true;
  EXPECT_EQ(serialize_identify_row(build_identify_row("papers/Smith \"2023\".pdf", r)),
            R"({"path":"papers/Smith \"2023\".pdf","state":"needs_help","word":"needs help",)"
            R"("identifier":null,"source":null,"candidates":[)"
            R"({"identifier":"doi:10.1000/b","source":"found on page 2"},)"
            R"({"identifier":"arxiv:2301.00001","source":"found in the file name"},)"
            R"({"identifier":"doi:10.1000/a","source":"found in the PDF's properties"}],)"
            R"("detail":"several ids found; choose one","manual":false})");

  PdfRecord m;
  m.state = PdfState::Matched;
  m.ident = "arxiv:2301.00001";
  m.source = IdSource::xmp();
  EXPECT_EQ(serialize_identify_row(build_identify_row("x.pdf", m)),
            R"({"path":"x.pdf","state":"matched","word":"in the project","identifier":"arxiv:2301.00001",)"
            R"("source":"found in the PDF's metadata","candidates":[],"detail":null,"manual":false})");
}

TEST(IdentifyRow, DetailPrecedence) {
  // All three sources of a detail are set at once and then removed one by one: the record's own
  // text wins, then the waiting notice, then the text for the reason.
  PdfRecord own = needs_help(NeedsHelpWhy::unidentified());
  own.waiting = true;
  own.detail = "the server refused this paper";
  EXPECT_EQ(detail(own), "the server refused this paper");
  own.detail.reset();
  EXPECT_EQ(detail(own), "waiting for room in your 30-day allowance");
  own.waiting = false;
  EXPECT_EQ(detail(own), "no arXiv id or DOI found; type one");

  EXPECT_EQ(detail(needs_help(NeedsHelpWhy::could_not_read(ReadFailure::TimedOut))),
            "could not be read (TimedOut); type an id");
  EXPECT_EQ(detail(needs_help(NeedsHelpWhy::could_not_read(ReadFailure::Io))),
            "could not be read (Io); type an id");

  // A reason only counts with needs_help; needs_help without one has none.
  PdfRecord stale;
  stale.state = PdfState::Matched;
  stale.why = NeedsHelpWhy::unidentified();
  EXPECT_EQ(detail(stale), std::nullopt);
  PdfRecord bare;
  bare.state = PdfState::NeedsHelp;
  EXPECT_EQ(detail(bare), std::nullopt);

  PdfRecord queued;
  queued.state = PdfState::Queued;
  queued.waiting = true;
  // Waiting is told in the queued state too; unlike a reason, it does not depend on needs_help.
  auto row = build_identify_row("q.pdf", queued);
  EXPECT_EQ(row.word, "queued");
  EXPECT_EQ(row.detail, "waiting for room in your 30-day allowance");

  PdfRecord failed;
  failed.state = PdfState::Failed;
  failed.detail = "the server could not prepare this paper";
  row = build_identify_row("f.pdf", failed);
  EXPECT_EQ(row.word, "failed");
  EXPECT_EQ(row.detail, "the server could not prepare this paper");
}

TEST(IdentifyRow, TypedIdentifierHasNoSource) {
  PdfRecord r;
  r.state = PdfState::Queued;
  r.ident = "doi:10.1000/typed";
  r.manual = true;
  auto row = build_identify_row("t.pdf", r);
  EXPECT_EQ(row.identifier, "doi:10.1000/typed");
  // An identifier without a source gives an empty source in the row, not a made-up text, and the
  // manual flag is carried over.
  EXPECT_EQ(row.source, std::nullopt);
  EXPECT_TRUE(row.manual);
}

TEST(IdentifyRow, Words) {
  EXPECT_EQ(id_source_text(IdSource::on_page(1)), "found on the first page");
  EXPECT_EQ(id_source_text(IdSource::on_page(2)), "found on page 2");
  // Only page 1 has a wording of its own; any other number, even 0, is printed as it is.
  EXPECT_EQ(id_source_text(IdSource::on_page(0)), "found on page 0");
  const std::pair<PdfState, const char*> words[] = {
      {PdfState::Matched, "in the project"}, {PdfState::Queued, "queued"},
      {PdfState::PreparingText, "preparing text"}, {PdfState::Added, "added"},
      {PdfState::Failed, "failed"}, {PdfState::NeedsHelp, "needs help"}, {PdfState::Ignored, "ignored"}};
  for (auto [state, word] : words) EXPECT_EQ(pdf_state_word(state), word);
  const char* names[] = {"Empty", "TooLarge", "NotPdf", "Encrypted", "Malformed", "TimedOut", "Io"};
  // The cast ties each name to the enum's numeric value, 0 for Empty up to 6 for Io, so reordering
  // the enumerators or inserting one among them breaks this test.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(read_failure_name(static_cast<ReadFailure>(i)), names[i]);
}

}  // namespace
