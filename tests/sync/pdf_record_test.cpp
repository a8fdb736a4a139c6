/*
 * Checks the JSON text in which a PDF record is stored, both as it is written and as it is read
 * back. Fixed lines pin the exact bytes, and round trips write, read and write again. Two tables,
 * one of texts that read and one of texts that are refused, are built largely by editing one
 * minimal record. The reader does not depend on the order of keys, skips unknown ones, and says in
 * its error text which field, type or value was at fault.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/sync/pdf_record.h"

using namespace mo::sync;

namespace {

// The order of the members is part of the format, and values that are not set are written as null
// rather than left out.
constexpr const char* kQueuedLine =
    R"({"state":"queued","ident":"arxiv:2301.00001","source":"file_name","candidates":[],"why":null,"detail":null,"paper_id":null,"manual":false,"sent":false,"waiting":false})";
// A source has two shapes: a bare word such as "file_name", or an object holding the page number.
constexpr const char* kAmbiguousLine =
    R"({"state":"needs_help","ident":null,"source":null,"candidates":[{"kind":"arxiv","value":"2301.00001","source":{"page":1}},{"kind":"doi","value":"10.1000/182","source":{"page":1}}],"why":"ambiguous","detail":null,"paper_id":null,"manual":false,"sent":false,"waiting":false})";

TEST(PdfRecord, StoredLinesAreWrittenByteForByte) {
  // Only three fields are set; the line expected for this record therefore also pins the defaults,
  // with no candidates and the three flags false.
  PdfRecord queued;
  queued.state = PdfState::Queued;
  queued.ident = "arxiv:2301.00001";
  queued.source = IdSource::file_name();
  EXPECT_EQ(serialize_pdf_record(queued), kQueuedLine);

  PdfRecord ambiguous;
  ambiguous.state = PdfState::NeedsHelp;
  ambiguous.candidates = {{IdKind::Arxiv, "2301.00001", IdSource::on_page(1)},
                          {IdKind::Doi, "10.1000/182", IdSource::on_page(1)}};
  ambiguous.why = NeedsHelpWhy::ambiguous();
  EXPECT_EQ(serialize_pdf_record(ambiguous), kAmbiguousLine);

  // Reading is checked against the same fixed lines. A mistake made alike in writer and reader
  // would pass a round trip but not this.
  EXPECT_EQ(*deserialize_pdf_record(kQueuedLine), queued);
  EXPECT_EQ(*deserialize_pdf_record(kAmbiguousLine), ambiguous);
}

// Writes, reads and writes again, comparing both the record and the text. ASSERT_TRUE needs a
// function that returns void, and on failure it leaves only this helper, so the caller's loop goes
// on to its next value.
void expect_round_trip(const PdfRecord& r) {
  std::string text = serialize_pdf_record(r);
  auto back = deserialize_pdf_record(text);
  ASSERT_TRUE(back) << text << ": " << back.error().display();
  EXPECT_EQ(*back, r) << text;
  EXPECT_EQ(serialize_pdf_record(*back), text);
}

TEST(PdfRecord, EveryValueRoundTrips) {
  const PdfState states[] = {PdfState::Matched, PdfState::Queued, PdfState::PreparingText,
                             PdfState::Added,   PdfState::Failed, PdfState::NeedsHelp,
                             PdfState::Ignored};
  for (PdfState s : states) {
    // Only the state is set, so a NeedsHelp record without a reason must be written and read like
    // the others. The reader does not tie the two fields together.
    PdfRecord r;
    r.state = s;
    expect_round_trip(r);
  }

  // Two reasons are plain words. The third carries a read failure and is written as an object such
  // as {"could_not_read":"timed_out"}, so it is tried with the listed failures.
  std::vector<NeedsHelpWhy> whys = {NeedsHelpWhy::unidentified(), NeedsHelpWhy::ambiguous()};
  for (ReadFailure f : {ReadFailure::Empty, ReadFailure::TooLarge, ReadFailure::NotPdf,
                        ReadFailure::Encrypted, ReadFailure::Malformed, ReadFailure::TimedOut,
                        ReadFailure::Io})
    whys.push_back(NeedsHelpWhy::could_not_read(f));
  for (const NeedsHelpWhy& w : whys) {
    PdfRecord r;
    r.state = PdfState::NeedsHelp;
    r.why = w;
    expect_round_trip(r);
  }

  // The largest page number is 4294967295; one more is among the refused texts below.
  const IdSource sources[] = {IdSource::file_name(), IdSource::info(), IdSource::xmp(),
                              IdSource::on_page(1),
                              IdSource::on_page(std::numeric_limits<uint32_t>::max())};
  for (const IdSource& s : sources) {
    PdfRecord r;
    r.ident = "doi:10.1234/abc";
    r.source = s;
    // The same source is used in the record and inside its candidates, so both places are checked.
    r.candidates = {{IdKind::Doi, "10.1234/abc", s}, {IdKind::Arxiv, "hep-th/9108001", s}};
    expect_round_trip(r);
  }

  PdfRecord texts;
  texts.state = PdfState::Failed;
  texts.ident = "doi:10.1234/\"quoted\"\\back";
  // The NUL is added as a single char because a literal appended to a string ends at its first
  // NUL. The rest covers control characters and UTF-8 letters of two, three and four bytes.
  texts.detail = std::string("tab\tnul") + '\0' + "\x1f del\x7f \u00e9t\u00e9 \u4e2d\u6587 \U0001F600";
  // The smallest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating afterwards would overflow.
  texts.paper_id = std::numeric_limits<int64_t>::min();
  texts.manual = texts.sent = texts.waiting = true;
  expect_round_trip(texts);
  // Minus one is an ordinary id and must not be taken as "no paper".
  texts.paper_id = -1;
  expect_round_trip(texts);
}

TEST(PdfRecord, TextsEscapeOnlyWhatJsonRequires) {
  PdfRecord r;
  r.detail = "a\"b\\c\n\u00e9/\x7f";
  std::string text = serialize_pdf_record(r);
  EXPECT_NE(text.find(R"("detail":"a\"b\\c\n)" "\u00e9/\x7f\""), std::string::npos) << text;
}

TEST(PdfRecord, InvalidUtf8IsStoredAsReplacementCharacters) {
  PdfRecord r;
  // Neither byte can occur in UTF-8, and each becomes its own replacement character. The record
  // read back thus differs from the one written, so the round-trip helper cannot be used here.
  r.detail = "bad \xff\xfe end";
  // A lead byte with nothing after it gives one replacement character. Texts inside candidates are
  // repaired in the same way as the record's own.
  r.candidates = {{IdKind::Doi, "10.1234/\xc3", IdSource::info()}};
  auto back = deserialize_pdf_record(serialize_pdf_record(r));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back->detail, "bad \uFFFD\uFFFD end");
  EXPECT_EQ(back->candidates[0].value, "10.1234/\uFFFD");
  // Text that is not UTF-8 is refused on reading rather than passed on.
  EXPECT_FALSE(deserialize_pdf_record(
      "{\"state\":\"queued\",\"detail\":\"\xff\",\"candidates\":[],\"manual\":false,\"sent\":false,"
      "\"waiting\":false}"));
}

// Leaves out the five members that may be absent: ident, source, why, detail and paper_id.
constexpr const char* kMinimal = R"({"state":"queued","candidates":[],"manual":false,"sent":false,"waiting":false})";

// kMinimal with `replace` put in place of `what`.
std::string minimal_with(std::string_view what, std::string_view replace) {
  // Only the first match is replaced. The check is EXPECT_NE because the ASSERT forms cannot be
  // used in a function that returns a value.
  std::string s = kMinimal;
  size_t at = s.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  return s.replace(at, what.size(), replace);
}

// kMinimal with `member` added before its closing brace.
std::string minimal_plus(std::string_view member) {
  std::string s = kMinimal;
  // The comma is supplied here, so callers pass a bare member: "paper_id":-1 makes the text end in
  // "waiting":false,"paper_id":-1}.
  s.insert(s.size() - 1, std::string(",") + std::string(member));
  return s;
}

TEST(PdfRecord, TextsThatRead) {
  auto minimal = deserialize_pdf_record(kMinimal);
  ASSERT_TRUE(minimal);
  // Equality with a default record also shows that a new record starts out as queued.
  EXPECT_EQ(*minimal, PdfRecord{});  // the five optional fields none

  struct Case {
    std::string text;
    PdfRecord expect;
  };
  PdfRecord page0;
  // Page 0 is read like other numbers; the limits are those of an unsigned 32-bit value.
  page0.source = IdSource::on_page(0);
  PdfRecord timed_out;
  timed_out.why = NeedsHelpWhy::could_not_read(ReadFailure::TimedOut);
  PdfRecord minus_one;
  minus_one.paper_id = -1;
  PdfRecord max_id;
  max_id.paper_id = std::numeric_limits<int64_t>::max();
  // Null and an absent member read alike for the optional fields. The "state" nested inside
  // "extra" must not be taken for the record's own, so skipping has to pass over the whole value.
  const Case cases[] = {
      {minimal_plus(R"("source":{"page":0})"), page0},
      {minimal_plus(R"("why":{"could_not_read":"timed_out"})"), timed_out},
      {minimal_plus(R"("paper_id":-1)"), minus_one},
      {minimal_plus(R"("paper_id":9223372036854775807)"), max_id},
      {minimal_plus(R"("ident":null,"source":null,"why":null,"detail":null,"paper_id":null)"), {}},
      // Unknown keys are skipped whatever they hold, nested containers included.
      {minimal_plus(R"("extra":{"state":[1,{"a":null}],"x":"y"},"more":[[]],"n":1.5e300)"), {}},
      {" \t\r\n" + std::string(kMinimal) + "\n ", {}},
      {R"({"waiting":false,"sent":false,"manual":false,"candidates":[],"state":"queued"})", {}},
  };
  for (const Case& c : cases) {
    auto r = deserialize_pdf_record(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.expect) << c.text;
  }

  // A candidate's own unknown keys are skipped too.
  auto cand = deserialize_pdf_record(minimal_with(
      R"("candidates":[])",
      R"("candidates":[{"note":{"k":[1]},"source":"xmp","value":"10.1/x","kind":"doi"}])"));
  ASSERT_TRUE(cand) << cand.error().display();
  // The candidate's keys come in the order source, value, kind, so members are matched by name
  // here too.
  EXPECT_EQ(cand->candidates, (std::vector<Identifier>{{IdKind::Doi, "10.1/x", IdSource::xmp()}}));
}

TEST(PdfRecord, TextsThatAreRefused) {
  struct Case {
    std::string text;
    const char* error;  // the start of the reader's message
  };
  // Numbers are judged by how they are written, so 5.0 is no integer although it is whole. Words
  // are matched with their case, and null is refused where a value is required. A source or reason
  // in object form must have exactly one key: two give "invalid length 2". The last row keeps 40
  // characters, which ends inside the key "manual".
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n\t", "EOF while parsing a value"},
      {"{}", "missing field `state`"},
      {"[]", "invalid type: sequence, expected struct PdfRecord"},
      {"null", "invalid type: null, expected struct PdfRecord"},
      {R"({"state":"queued"})", "missing field `candidates`"},
      {R"({"state":"queued","candidates":[]})", "missing field `manual`"},
      {R"({"state":"queued","candidates":[],"manual":false,"waiting":false})", "missing field `sent`"},
      {minimal_with(R"("sent":false,)", ""), "missing field `sent`"},
      {minimal_plus(R"("state":"queued")"), "duplicate field `state`"},
      {minimal_plus(R"("paper_id":5.0)"), "invalid type: floating point `5.0`, expected i64"},
      {minimal_plus(R"("paper_id":5e0)"), "invalid type: floating point"},
      {minimal_plus(R"("paper_id":9223372036854775808)"), "invalid value: integer `9223372036854775808`"},
      {minimal_plus(R"("paper_id":-9223372036854775809)"), "invalid value: integer"},
      {minimal_plus(R"("paper_id":"5")"), "invalid type: string \"5\", expected i64"},
      {minimal_plus(R"("source":{"page":-1})"), "invalid value: integer `-1`"},
      {minimal_plus(R"("source":{"page":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {minimal_plus(R"("source":{"page":1.0})"), "invalid type: floating point"},
      {minimal_plus(R"("source":{"page":null})"), "invalid type: null"},
      {minimal_plus(R"("source":"page")"), "invalid type: unit variant `page`"},
      {minimal_plus(R"("source":{"page":1,"x":2})"), "invalid length 2"},
      {minimal_plus(R"("source":{})"), "invalid length 0"},
      {minimal_plus(R"("source":{"info":null})"), "unknown variant `info`"},
      {minimal_plus(R"("source":"File_Name")"), "unknown variant `File_Name`"},
      {minimal_plus(R"("why":"could_not_read")"), "invalid type: unit variant `could_not_read`"},
      {minimal_plus(R"("why":{"could_not_read":"timed_out","x":1})"), "invalid length 2"},
      {minimal_plus(R"("why":{"could_not_read":"slow"})"), "unknown variant `slow`"},
      {minimal_plus(R"("why":"Ambiguous")"), "unknown variant `Ambiguous`"},
      {minimal_with(R"("state":"queued")", R"("state":"Queued")"), "unknown variant `Queued`"},
      {minimal_with(R"("state":"queued")", R"("state":null)"), "invalid type: null, expected a string"},
      {minimal_with(R"("candidates":[])", R"("candidates":null)"), "invalid type: null, expected a sequence"},
      {minimal_with(R"("candidates":[])", R"("candidates":[{"kind":"doi","value":"10.1/x"}])"),
       "missing field `source`"},
      {minimal_with(R"("candidates":[])",
                    R"("candidates":[{"kind":"arXiv","value":"2301.00001","source":"info"}])"),
       "unknown variant `arXiv`"},
      {minimal_with(R"("candidates":[])",
                    R"("candidates":[{"kind":"doi","kind":"doi","value":"10.1/x","source":"info"}])"),
       "duplicate field `kind`"},
      {minimal_with(R"("candidates":[])", R"("candidates":[["doi","10.1/x","info"]])"),
       "invalid type: sequence, expected struct Identifier"},
      {minimal_with(R"("manual":false)", R"("manual":null)"), "invalid type: null, expected a boolean"},
      {minimal_with(R"("manual":false)", R"("manual":0)"), "invalid type: integer `0`, expected a boolean"},
      {minimal_plus(R"("ident":3)"), "invalid type: integer `3`, expected a string"},
      {std::string(kMinimal) + "x", "trailing characters"},
      {std::string(kMinimal) + kMinimal, "trailing characters"},
      {std::string(kMinimal).substr(0, 40), "EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_pdf_record(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the beginning has to match, so a row may leave out the tail of a message, such as what
    // was expected.
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.text << "\n  got: " << r.error().display();
  }
}

TEST(PdfRecord, StateTextsMapBothWays) {
  // Here the state is written as one member of a larger object, under a key the caller names.
  mo::json::OrderedJson row = mo::json::OrderedJson::object();
  serialize_pdf_state(row, "state", PdfState::PreparingText);
  EXPECT_EQ(mo::json::to_compact(row), R"({"state":"preparing_text"})");
  for (std::string_view t : {"matched", "queued", "preparing_text", "added", "failed",
                             "needs_help", "ignored"}) {
    // The reader takes the bare word, without JSON quotes.
    auto s = deserialize_pdf_state(t);
    ASSERT_TRUE(s) << t;
    EXPECT_EQ(pdf_state_text(*s), t);
  }
  auto bad = deserialize_pdf_state("needs-help");
  ASSERT_FALSE(bad);
  // Unlike in the table of refused texts, the whole message is compared, so the list of accepted
  // words and its order are pinned. A new state has to be added here as well.
  EXPECT_EQ(bad.error(),
            "unknown variant `needs-help`, expected one of `matched`, `queued`, `preparing_text`, "
            "`added`, `failed`, `needs_help`, `ignored`");
}

}  // namespace
