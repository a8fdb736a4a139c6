/*
 * Checks how a saved paper is read back from its database rows and bundle folder into the view the
 * app shows. The fixture fills a library with one rich and one restricted paper, and tests then
 * damage single files or tables to see what becomes null and what refuses the whole read. Broken
 * or absent bundle files turn into nulls, while a missing bundle, an unfinished one or a failing
 * database query gives an error. Further tests cover the helpers that drop signed addresses and
 * build figure addresses.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/offline/paths.h"
#include "core/offline/reading.h"
#include "library_fixture.h"

using namespace mo;
using namespace mo::offline;
namespace fs = std::filesystem;

namespace {

// Mixes addresses that are dropped with near misses that stay. The "pdf_url" value and the first
// link become null; the query name is matched in any case, as "awsAccessKeyId" shows. "mirror"
// stays because its scheme is in capitals, and the "x-amz-signature" entry stays because only
// values are looked at, not keys.
const std::string kMeta = R"({
  "id": 42,
  "title": "Deep nets",
  "pdf_url": "https://bucket.s3.amazonaws.com/p.pdf?X-Amz-Signature=abc",
  "mirror": "HTTPS://bucket.s3.amazonaws.com/p.pdf?X-Amz-Signature=abc",
  "links": ["http://cdn.example/a?awsAccessKeyId=1", "https://example.org/plain"],
  "x-amz-signature": "https://example.org/no-query",
  "categories": "cs.LG"
})";

// Builds the same two papers afresh for each test, so a test may delete files or drop tables
// freely.
class ReadingTest : public mo::testing::LibraryFixture {
 protected:
  // Paper 42: ready, full text, five figures with awkward names, a PDF, three
  // projects (one without a projects row), a broken references.json and no
  // evidence.json. Paper 43: ready but "restricted", no PDF, no files.
  void SetUp() override {
    LibraryFixture::SetUp();
    auto ready = bundle(42);
    ready.transcript_status = "succeeded";
    ready.pdf_status = "ok";
    put_bundle(ready);
    const std::string pdf = "%PDF-1.4 test";
    put_file(42, "meta.json", "meta", 10, &kMeta);
    put_file(42, "paper.pdf", "pdf", 13, &pdf);
    // The names hold a space, a percent sign, "#" and "?", a two-byte letter, and marks that need
    // no encoding. They are not added in the order expected later, which is by byte: "1", "F",
    // "S", "a", "x".
    for (const char* name : {"figures/Fig 1.png", "figures/100%.png", "figures/a#b?.png",
                             "figures/Sch\xc3\xa9ma.png", "figures/x-y_z~.png"})
      put_file(42, name, "figure", 4);
    write(42, "paper.md", "# Intro\nDeep nets\xc3\xa9.\n");
    write(42, "insights.json",
          R"({"paper_id": 42, "key_claims": ["Nets are deep"], "created_at": "2024-01-01"})");
    // Ends up as null in the view, just like evidence.json, which is not there at all.
    write(42, "references.json", "{ broken");
    write(42, "citations.json",
          R"([{"id": 7, "pdf_url": "https://s3.example/c.pdf?X-Amz-Credential=k"}])");

    // Project 7 sorts before 3 by name but after it by id, so the expected notes show that the id
    // decides the order.
    put_project(7, "Alpha", {42, 50});
    put_project(3, "Zeta", {42});
    // The zeros in the rows are placeholders: the view reports project 3, the id passed to the
    // call, and keeps the notes in the order given.
    ASSERT_TRUE(store::replace_project_notes(*db, 3, {{0, 0, "First", "body one"},
                                                      {0, 0, "Second", "body two"}}));
    ASSERT_TRUE(store::replace_project_notes(*db, 7, {{0, 0, "Only", "x"}}));
    // A project listed for the paper whose own row is gone (an older
    // database, or a removal half done).
    exec("PRAGMA foreign_keys = OFF");
    // SQLite would refuse these rows with foreign keys enforced, since project 9 has no row to
    // refer to. Its notes must still appear, with an empty project name.
    ASSERT_TRUE(store::replace_project_papers(*db, 9, {42}));
    ASSERT_TRUE(store::replace_project_notes(*db, 9, {{0, 0, "Orphan", "y"}}));
    // The setting belongs to the connection, so it is put back before the test body uses the same
    // database.
    exec("PRAGMA foreign_keys = ON");

    auto restricted = bundle(43);
    restricted.transcript_status = "restricted";
    restricted.transcript_reason = "license";
    restricted.pdf_status = "none";
    restricted.pdf_reason = "no_pdf_available";
    put_bundle(restricted);
    // A stale paper.md must not be shown for a transcript that did not succeed.
    write(43, "paper.md", "old text");
  }

  Result<SavedPaperView, app::CommandError> read(int64_t id) {
    return offline_read_paper_blocking(*db, dir_of(id), kFigureUrlBase, id);
  }
  // On failure the error message is reported and an empty string returned, so the caller's
  // comparison fails too and nothing is dereferenced.
  std::string read_json(int64_t id) {
    auto v = read(id);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? json::to_compact(saved_paper_view_to_json(*v)) : std::string();
  }
};

TEST_F(ReadingTest, FullPaperViewIsWrittenByteForByte) {
  // Compared as text, so the order of keys counts as well as the values. The pieces with \xc3\xa9
  // stand outside the raw strings because escapes are not processed inside them; for the same
  // reason the \n in the markdown is the two-character JSON escape, not a line break.
  const std::string expected =
      R"({"paper_id":42,)"
      R"("meta":{"id":42,"title":"Deep nets","pdf_url":null,)"
      R"("mirror":"HTTPS://bucket.s3.amazonaws.com/p.pdf?X-Amz-Signature=abc",)"
      R"("links":[null,"https://example.org/plain"],)"
      R"("x-amz-signature":"https://example.org/no-query","categories":"cs.LG"},)"
      R"("transcript":{"status":"succeeded","reason":null,"markdown":"# Intro\nDeep nets)"
      "\xc3\xa9"
      R"(.\n"},)"
      R"("figures":[)"
      R"({"path":"figures/100%.png","url":"mo-offline://localhost/papers/42/figures/100%25.png"},)"
      R"({"path":"figures/Fig 1.png","url":"mo-offline://localhost/papers/42/figures/Fig%201.png"},)"
      R"({"path":"figures/Sch)"
      "\xc3\xa9"
      R"(ma.png","url":"mo-offline://localhost/papers/42/figures/Sch%C3%A9ma.png"},)"
      R"({"path":"figures/a#b?.png","url":"mo-offline://localhost/papers/42/figures/a%23b%3F.png"},)"
      R"({"path":"figures/x-y_z~.png","url":"mo-offline://localhost/papers/42/figures/x-y_z~.png"}],)"
      R"("pdf":{"available":true,"status":"ok","reason":null},)"
      R"("insights":{"paper_id":42,"key_claims":["Nets are deep"],"created_at":"2024-01-01"},)"
      R"("references":null,)"
      R"("citations":[{"id":7,"pdf_url":null}],)"
      R"("evidence":null,)"
      R"("notes":[{"project_id":3,"project_name":"Zeta","title":"First","body_md":"body one"},)"
      R"({"project_id":3,"project_name":"Zeta","title":"Second","body_md":"body two"},)"
      R"({"project_id":7,"project_name":"Alpha","title":"Only","body_md":"x"},)"
      R"({"project_id":9,"project_name":"","title":"Orphan","body_md":"y"}]})";
  EXPECT_EQ(read_json(42), expected);

  // Every address decodes, as the scheme decodes it, back to the stored name.
  auto view = read(42);
  ASSERT_TRUE(view);
  for (const FigureView& f : view->figures) {
    // The last slash always starts the file name here, as none of the names contains one.
    // "100%25.png" decodes to "100%.png", which works only because the percent sign was itself
    // encoded.
    std::string last = f.url.substr(f.url.rfind('/') + 1);
    EXPECT_EQ("figures/" + percent_decode(last), f.path);
  }
}

TEST_F(ReadingTest, RestrictedPaperWithoutPdfHasNullsAndEmptyLists) {
  // The folder does hold a paper.md, yet markdown is null because the status is not "succeeded".
  // Lists without entries are written as [] and missing documents as null.
  EXPECT_EQ(read_json(43),
            R"({"paper_id":43,"meta":null,)"
            R"("transcript":{"status":"restricted","reason":"license","markdown":null},)"
            R"("figures":[],"pdf":{"available":false,"status":"none","reason":"no_pdf_available"},)"
            R"("insights":null,"references":null,"citations":null,"evidence":null,"notes":[]})");
  EXPECT_EQ(offline_open_pdf_blocking(dir_of(43)), std::nullopt);
}

TEST_F(ReadingTest, MissingNotReadyAndUnreadableStoreAreRefused) {
  put_bundle(bundle(44, store::BundleState::Saving));
  put_bundle(bundle(45, store::BundleState::Failed));
  struct Case {
    int64_t id;
    app::CommandError error;
  };
  // A bundle that is being saved and one that failed get the same answer; only an id with no
  // bundle is "not_found".
  const Case cases[] = {
      {99, {"not_found", "That paper is not saved on this computer."}},
      {44, {"not_available", "That paper is not fully saved yet."}},
      {45, {"not_available", "That paper is not fully saved yet."}},
  };
  for (const Case& c : cases) {
    auto v = read(c.id);
    ASSERT_FALSE(v) << c.id;
    EXPECT_EQ(v.error(), c.error) << c.id;
  }

  // Paper 42 is otherwise intact. A query that fails refuses the whole view, so a store problem is
  // not shown as a paper without notes.
  exec("DROP TABLE notes");
  auto v = read(42);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), (app::CommandError{"failed", "The offline library could not be read."}));
}

TEST_F(ReadingTest, MarkdownIsNullWhenTheFileIsGoneOrNotUtf8) {
  write(42, "paper.md", "bad \xff bytes");
  EXPECT_EQ(read(42)->transcript.markdown, std::nullopt);
  fs::remove(dir_of(42) / "paper.md");
  auto v = read(42);
  ASSERT_TRUE(v);
  // The status comes from the bundle row, so it stays "succeeded" when the text cannot be given.
  EXPECT_EQ(v->transcript.status, "succeeded");
  EXPECT_EQ(v->transcript.markdown, std::nullopt);
}

TEST_F(ReadingTest, PdfIsFoundOnlyAsARegularFileWhateverTheRowSays) {
  EXPECT_EQ(offline_open_pdf_blocking(dir_of(42)), dir_of(42) / "paper.pdf");

  fs::remove(dir_of(42) / "paper.pdf");
  EXPECT_EQ(offline_open_pdf_blocking(dir_of(42)), std::nullopt);
  EXPECT_TRUE(read(42)->pdf.available);  // the row still says "ok"

  // A folder of the right name exists but is no regular file. It is empty, so the plain remove
  // below can take it away.
  fs::create_directories(dir_of(42) / "paper.pdf");
  EXPECT_EQ(offline_open_pdf_blocking(dir_of(42)), std::nullopt);
  fs::remove(dir_of(42) / "paper.pdf");

  write(43, "elsewhere.pdf", "%PDF-");
  // A link is followed when the kind of file is checked, so one that leads to a regular file is
  // accepted. The path returned is that of the link, not of its target.
  fs::create_symlink(dir_of(43) / "elsewhere.pdf", dir_of(42) / "paper.pdf");
  EXPECT_EQ(offline_open_pdf_blocking(dir_of(42)), dir_of(42) / "paper.pdf");

  // This paper has no folder at all, which gives nothing and no error.
  EXPECT_EQ(offline_open_pdf_blocking(dir_of(1234)), std::nullopt);
}

TEST_F(ReadingTest, BundleJsonIsNothingForEveryKindOfBadFile) {
  write(42, "trailing.json", "{} {}");
  write(42, "empty.json", "");
  fs::create_directories(dir_of(42) / "folder.json");
  // Opening a pipe for reading normally waits for a writer, and none ever comes. A reader that did
  // not handle this kind of file would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir_of(42) / "pipe.json").c_str(), 0600), 0);
  for (const char* name : {"trailing.json", "empty.json", "folder.json", "pipe.json",
                           "missing.json", "../43/paper.md", "", "/etc/hostname"})
    EXPECT_EQ(read_bundle_json(dir_of(42), name), std::nullopt) << name;

  // The whole document is one signed address, so it becomes JSON null. That is a value, unlike the
  // nullopt for a file that could not be read.
  write(42, "scalar.json", R"("https://x.example/?X-AMZ-CREDENTIAL=1")");
  EXPECT_EQ(read_bundle_json(dir_of(42), "scalar.json"), json::OrderedJson(nullptr));
}

TEST(DropSignedUrls, ReplacesOnlyLowerCaseSchemeValuesAtAnyDepth) {
  auto v = json::OrderedJson::parse(R"({
    "a": "https://h/x?x-amz-signature=1",
    "b": {"c": ["http://h/y?X-Amz-Credential=2", "ftp://h/z?x-amz-signature=3", 5, true, null]},
    "Https://h/?x-amz-signature=4": "HTTP://h/?AWSAccessKeyId=5",
    "d": "see https://h/?x-amz-signature=6",
    "e": "https://h/plain"
  })");
  // Changes the value in place; array items become null and are not removed, so positions hold.
  drop_signed_urls(v);
  EXPECT_EQ(json::to_compact(v),
            R"({"a":null,"b":{"c":[null,"ftp://h/z?x-amz-signature=3",5,true,null]},)"
            R"("Https://h/?x-amz-signature=4":"HTTP://h/?AWSAccessKeyId=5",)"
            R"("d":"see https://h/?x-amz-signature=6","e":"https://h/plain"})");
}

TEST(FigureUrl, EncodesEveryPieceByteByByteAndKeepsEmptyPieces) {
  EXPECT_EQ(figure_url(kFigureUrlBase, 42, "figures/Fig 1.png"),
            "mo-offline://localhost/papers/42/figures/Fig%201.png");
  // Slashes separate pieces and are kept, even doubled or at the end, while "+", "=" and "&" are
  // encoded inside a piece.
  EXPECT_EQ(figure_url(kFigureUrlBase, 7, "figures//a+b=c&d/"),
            "mo-offline://localhost/papers/7/figures//a%2Bb%3Dc%26d/");
  // The euro sign is three bytes and gives three escapes. A backslash is no separator, so it is
  // encoded as well.
  EXPECT_EQ(figure_url(kFigureUrlBase, 7, "\xe2\x82\xac\\x"),
            "mo-offline://localhost/papers/7/%E2%82%AC%5Cx");
}

}  // namespace
