/*
 * Checks the offline library's read side against a real database: how saved papers are listed, how
 * storage use is summed, and how one paper's or project's offline state is worked out. Tests write
 * rows through the fixture, read them back with the blocking calls, and compare entries or exact
 * JSON text. Where the listing is assembled in bulk, the expected result comes from a second,
 * plainer route: one SQL statement for the papers and one project query for each. Table-driven
 * tests cover the pure functions, which need no database. Tests that drop a table do so last or
 * before any lookup is wanted, since later reads in that test would fail.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "core/base/spare.h"
#include "core/offline/library.h"
#include "core/store/kv.h"
#include "core/store/sync_links.h"
#include "library_fixture.h"

using namespace mo;
using namespace mo::offline;
using store::BundleState;

namespace {

// Gives the tests a small library to start from and an independent way to read it, so that a
// mistake in the bulk listing cannot hide in the expected values too.
class LibraryTest : public mo::testing::LibraryFixture {
 protected:
  // Four bundles: 9 (300 bytes), 2 and 5 (100 bytes each), 4 (no files).
  void fill() {
    // Paper 5 is the complete one. Its blank step is there to be skipped (four entries, three
    // counted), its categories start with blanks, and projects 3 and 8 share a name, so that only
    // their ids can order them.
    auto five = bundle(5);
    five.transcript_status = "succeeded";
    five.pdf_status = "ok";
    five.saved_at = 1000;
    five.checked_at = 2000;
    five.steps_done = {"meta", "transcript", "", "figures"};
    put_bundle(five);
    put_file(5, "figures/a.png", "figure", 60);
    put_file(5, "meta.json", "meta", 40);
    put_paper(5, "Five", "A. Ann", R"({"categories":"  cs.LG stat.ML"})", "2021-06-30", "2106.1");
    put_project(7, "beta", {5});
    put_project(3, "Alpha", {5});
    put_project(8, "Alpha", {5});

    // Paper 2 ties with 5 at 100 bytes and has no papers row. It has a pdf file but no pdf_status,
    // which shows that has_pdf follows the status and not the file.
    auto two = bundle(2, BundleState::Saving);
    two.error = "network error on x: y";
    put_bundle(two);
    put_file(2, "paper.pdf", "pdf", 100);

    put_bundle(bundle(9));
    put_file(9, "paper.pdf", "pdf", 300);
    put_paper(9, "Nine");

    put_bundle(bundle(4, BundleState::Failed));
  }

  // The listing as one statement over the files and one project query per
  // paper read it, each row mapped on its own: what the listing and the
  // replies written from it are held to.
  std::vector<store::LibraryRow> listing_by_statements() {
    // The LEFT JOIN keeps bundles that have no papers row, and COALESCE turns a missing sum into
    // 0, so that a bundle without files sorts among the zero-byte ones instead of as null. The
    // paper id settles equal sums.
    const char* listing =
        "SELECT b.paper_id, COALESCE(p.title, ''), b.state, COALESCE((SELECT SUM(size) FROM "
        "bundle_files f WHERE f.paper_id = b.paper_id), 0) AS bytes, b.transcript_status, "
        "b.pdf_status, b.saved_at, b.checked_at, COALESCE(p.authors, ''), p.published_date, "
        "p.arxiv_id, COALESCE(p.meta_json, '{}'), EXISTS(SELECT 1 FROM bundle_files f WHERE "
        "f.paper_id = b.paper_id AND f.kind = 'figure'), b.error, b.steps_done FROM bundles b "
        "LEFT JOIN papers p ON p.id = b.paper_id ORDER BY bytes DESC, b.paper_id";
    // Ordering by name and then id makes the result definite when projects share a name, as 3 and
    // 8 do in fill().
    const char* projects =
        "SELECT p.id, p.name FROM project_papers pp JOIN projects p ON p.id = pp.project_id WHERE "
        "pp.paper_id = ?1 ORDER BY p.name, p.id";
    // MO_TRY and MO_TRY_ASSIGN leave the lambda with the error when a statement fails, so that a
    // partly read list is not taken for a whole one.
    auto rows =
        db->with([&](sql::Connection& c) -> store::StoreResult<std::vector<store::LibraryRow>> {
          std::vector<store::LibraryRow> out;
          MO_TRY_ASSIGN(auto st, c.prepare(listing));
          for (;;) {
            // Each call yields the next row, and an empty result marks the end. The project query
            // runs while this outer statement is still open, hence a second statement object.
            MO_TRY_ASSIGN(auto row, store::map_library_row(st));
            if (!row) break;
            MO_TRY_ASSIGN(auto pst, c.prepare(projects));
            MO_TRY(pst.bind(1, row->paper_id));
            while (*pst.step()) row->projects.push_back({*pst.get_i64(0), *pst.get_text(1)});
            out.push_back(std::move(*row));
          }
          return out;
        });
    // EXPECT is used because ASSERT cannot return from a function that gives back a value. After a
    // failure the caller gets an empty list, and this message tells why its own comparison failed.
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? std::move(*rows) : std::vector<store::LibraryRow>{};
  }
};

TEST_F(LibraryTest, ListingIsLargestFirstThenByIdWithEveryFieldWritten) {
  fill();
  auto rows = offline_list_blocking(*db);
  ASSERT_TRUE(rows) << rows.error().display();
  // The listing is turned into separate rows first, since library_entries works on those.
  auto entries = library_entries(rows->to_rows());
  std::vector<int64_t> order;
  for (const LibraryEntry& e : entries) order.push_back(e.paper_id);
  // 9 leads with 300 bytes, 2 and 5 tie at 100 and fall back to their ids, and 4 has no files and
  // comes last.
  EXPECT_EQ(order, (std::vector<int64_t>{9, 2, 5, 4}));

  // The derived fields show here: the year 2021 is cut from "2021-06-30", the category is the
  // first word of the padded list, and the projects come as 3, 8, 7 although they were written as
  // 7, 3, 8.
  EXPECT_EQ(json::to_compact(library_entry_to_json(entries[2])),
            R"({"paper_id":5,"title":"Five","state":"ready","bytes":100,)"
            R"("transcript_status":"succeeded","pdf_status":"ok","saved_at":1000,"checked_at":2000,)"
            R"("authors":"A. Ann","published_year":2021,"category":"cs.LG","arxiv_id":"2106.1",)"
            R"("projects":[{"id":3,"name":"Alpha"},{"id":8,"name":"Alpha"},{"id":7,"name":"beta"}],)"
            R"("has_text":true,"has_figures":true,"has_pdf":true,"error":null,)"
            R"("steps_done":3,"steps_total":10})");
  // A paper without a papers row is still listed, with empties and nulls.
  EXPECT_EQ(json::to_compact(library_entry_to_json(entries[1])),
            R"({"paper_id":2,"title":"","state":"saving","bytes":100,)"
            R"("transcript_status":null,"pdf_status":null,"saved_at":null,"checked_at":null,)"
            R"("authors":"","published_year":null,"category":null,"arxiv_id":null,"projects":[],)"
            R"("has_text":false,"has_figures":false,"has_pdf":false,)"
            R"("error":"network error on x: y","steps_done":0,"steps_total":10})");
  EXPECT_EQ(entries[3].state, "failed");
  EXPECT_EQ(json::to_compact(serialize_library_entry({})), "[]");
}

TEST_F(LibraryTest, ListingGivesWhatTheStatementPerPaperGave) {
  // The listing reads kept sums and all projects at once; it must give the
  // rows that one statement over the files plus one project query per paper
  // gave, in the same order.
  fill();
  put_bundle(bundle(11));  // no paper row, no files
  put_bundle(bundle(12));
  put_file(12, "a", "figure", 200);  // same bytes as 5 and 2 together
  // The negative size brings 12 down to 200 - 100 = 100 bytes, so that it ties with 2, 5 and 13
  // and a sum that ignored the sign would put it elsewhere.
  put_file(12, "b", "json", -100);
  put_paper(12, "Twelve", "", R"({"categories":["cs.LG"]})");
  put_bundle(bundle(13));
  put_file(13, "a", "pdf", 100);  // ties with 2 and 5
  // A record that is not JSON must not stop the listing; the paper is still listed.
  put_paper(13, "Thirteen", "", "not json");
  // The members are given out of id order, and 77 has no bundle, so it must not bring a row of its
  // own into the listing.
  put_project(20, "Alpha", {13, 12, 77});  // 77 is not saved
  put_project(21, "", {13});
  std::vector<store::LibraryRow> want = listing_by_statements();
  auto got = offline_list_blocking(*db);
  ASSERT_TRUE(got) << got.error().display();
  // Whole rows are compared, so this covers the fields and projects as well as the order. The id
  // list below spells the order out, in case both routes were to agree on a wrong one.
  EXPECT_EQ(got->to_rows(), want);
  std::vector<int64_t> order;
  for (const auto& r : *got) order.push_back(r.paper_id);
  EXPECT_EQ(order, (std::vector<int64_t>{9, 2, 5, 12, 13, 4, 11}));

  // The total alone is the listing's total.
  auto use = offline_storage_blocking(*db, store::kDefaultStorageCapBytes);
  ASSERT_TRUE(use);
  // Both must come to 300 + 4 × 100 = 700 bytes here, with 4 and 11 adding nothing.
  EXPECT_EQ(*store::storage_used_bytes(*db), use->used_bytes);
}

TEST_F(LibraryTest, CategoriesFollowTheRecordHoweverItWasWritten) {
  // The writer keeps each paper's categories beside its record; a record
  // changed by any other statement, or written before, is read itself.
  for (int64_t id : {1, 2, 3, 4, 5}) put_bundle(bundle(id));
  // Each paper takes a different path: 1 keeps its copy through a title change, 2 has an
  // unreadable record, 3 is updated and 4 inserted by raw SQL, and 5 is written twice through the
  // helper.
  put_paper(1, "Kept", "", R"({"categories":"cs.LG"})");
  put_paper(2, "Bad record", "", "not json");
  put_paper(3, "Changed behind the writer", "", R"({"categories":"cs.LG"})");
  exec(R"(UPDATE papers SET meta_json = '{"categories":"math.CO"}' WHERE id = 3)");
  exec(R"(INSERT INTO papers(id, title, meta_json) VALUES (4, 'Raw', '{"categories":"q-bio"}'))");
  put_paper(5, "Rewritten", "", R"({"categories":"old"})");
  put_paper(5, "Rewritten", "", R"({"categories":"new"})");
  exec("UPDATE papers SET title = 'Renamed' WHERE id = 1");  // the record untouched

  auto rows = offline_list_blocking(*db);
  ASSERT_TRUE(rows) << rows.error().display();
  std::map<int64_t, std::string> got;
  for (const auto& r : *rows) got[r.paper_id] = r.categories;
  // 3 must show "math.CO", the text now in its record. Showing "cs.LG" would mean that a stale
  // copy was trusted over the record.
  EXPECT_EQ(got, (std::map<int64_t, std::string>{
                     {1, "cs.LG"}, {2, ""}, {3, "math.CO"}, {4, "q-bio"}, {5, "new"}}));

  // Only the rows the writer set last, with the record as it stands, keep
  // a copy; the others are read from the record.
  std::map<int64_t, std::optional<std::string>> kept;
  // The column is read directly because the listing gives the right text either way and so cannot
  // tell whether a copy was used.
  db->with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT id, categories FROM papers");
    while (*st->step()) kept[*st->get_i64(0)] = *st->get_opt_text(1);
    return 0;
  });
  // Null and empty differ here. Null for 3 and 4 means that no copy is kept and the record must be
  // read, while the empty text for 2 is itself a kept answer: the record held no usable
  // categories.
  EXPECT_EQ(kept, (std::map<int64_t, std::optional<std::string>>{
                      {1, "cs.LG"}, {2, ""}, {3, std::nullopt}, {4, std::nullopt}, {5, "new"}}));
}

TEST_F(LibraryTest, StorageSumsTheListingAndReadsTheCap) {
  auto empty = offline_storage_blocking(*db, store::kDefaultStorageCapBytes);
  ASSERT_TRUE(empty);
  // An empty library is a valid reply with an empty papers list, and with no cap stored the
  // default passed in is the one reported.
  EXPECT_EQ(storage_use_json(*empty), R"({"used_bytes":0,"cap_bytes":5368709120,"papers":[]})");

  fill();
  struct Case {
    const char* stored;
    uint64_t cap;
  };
  // A leading plus is accepted and 0 is a real cap, not a sign for "unset". A negative number,
  // trailing letters, an empty text and 2^64, one more than a uint64_t can hold, each fall back to
  // the default.
  const Case cases[] = {{"+1000", 1000},
                        {"0", 0},
                        {"-5", store::kDefaultStorageCapBytes},
                        {"12x", store::kDefaultStorageCapBytes},
                        {"", store::kDefaultStorageCapBytes},
                        {"18446744073709551616", store::kDefaultStorageCapBytes}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store::kv_set(*db, "offline.storage_cap_bytes", c.stored));
    auto use = offline_storage_blocking(*db, store::kDefaultStorageCapBytes);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->cap_bytes, c.cap) << c.stored;
    // 300 + 100 + 100 + 0 from fill(). The cap is only reported: even a cap of 0 leaves the used
    // bytes and the papers as they are.
    EXPECT_EQ(use->used_bytes, 500u);
    EXPECT_EQ(library_entries(use->papers.to_rows()),
              library_entries(offline_list_blocking(*db)->to_rows()));
  }

  // With the table gone the read itself fails. That must come back as a Store error, not as an
  // empty library with nothing used.
  exec("DROP TABLE bundles");
  auto broken = offline_storage_blocking(*db, store::kDefaultStorageCapBytes);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, OfflineError::Kind::Store);
}

// Where two texts part, with some of each from there; empty when they agree.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  // If one text is the start of the other, this stops at the shorter one's length. substr accepts
  // that position and gives an empty text, so the message shows which side ran out.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // 80 bytes from each side keep the message short when the replies are very long, and
  // PrintToString makes control and non-ASCII bytes visible.
  return "at byte " + std::to_string(at) + ": got " + ::testing::PrintToString(got.substr(at, 80)) +
         ", want " + ::testing::PrintToString(want.substr(at, 80));
}

TEST_F(LibraryTest, RepliesAreTheEntriesJsonByteForByte) {
  // The replies are written straight from the listing. They must be, byte
  // for byte, what the entries built from the listing's rows print as JSON
  // values: on every kind of row, every string to escape.
  fill();  // ready, saving with an error and no paper row, failed, projects of equal names
  // Paper 20 holds well-formed text of two, three and four bytes per character. Its categories
  // begin with a no-break space and are parted by an em space, and its date has a two-byte
  // character right after the year.
  auto five = bundle(20);
  five.transcript_status = "succeeded";
  five.pdf_status = "ok";
  five.steps_done = {"meta", "transcript"};
  put_bundle(five);
  put_file(20, "figures/f.png", "figure", 250);
  put_paper(20,
            "Schr\xc3\xb6"
            "dinger's \xe7\x8c\xab \xe2\x80\x94 \xf0\x9f\x98\x80",
            "\xc3\x85ngstr\xc3\xb6m, Zo\xc3\xab",
            "{\"categories\":\"\xc2\xa0math.AP\xe2\x80\x83"
            "cs.LG\"}",
            "2021\xc3\xa9", "2101.00001v2");
  // Paper 21 gathers what JSON must escape: quotes, backslashes, line breaks and control bytes. It
  // also has bytes that are not UTF-8, a negative and a zero time, and two blank steps around a
  // real one.
  auto odd = bundle(21, BundleState::Failed);
  odd.transcript_status = "failed";
  odd.pdf_status = "none";
  odd.error = "HTTP 500:\r\n\t\"oops\" \\ \x01";
  odd.saved_at = -5;
  odd.checked_at = 0;
  odd.steps_done = {"", "meta", ""};
  put_bundle(odd);
  put_file(21, "paper.md", "markdown", 250);  // ties with 20
  put_paper(21, "Tab\there\nnew \"quoted\" back\\slash \x1f end", "bad \xff\xfe UTF-8 \xc3", "{}",
            "-123");
  put_bundle(bundle(22));
  put_file(22, "a", "json", -40);  // a negative sum lists as 0 bytes
  // Categories that are a number instead of a string, and a date without a year, must both end as
  // null.
  put_paper(22, "", "", R"({"categories":7})", "n.d.");
  // The largest id a row can have checks that the digits are written in full.
  put_bundle(bundle(INT64_MAX));
  put_paper(INT64_MAX, "Last id", "", R"({"categories":""})", "21");
  put_project(30, "Q \"quoted\" \\ back", {20, 21});
  put_project(31, "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb5\xd0\xba\xd1\x82", {20, 5});
  put_project(32, "", {20});

  // And papers made of random pieces, to meet what no list above thought of.
  const std::vector<std::string> pieces = {"a",
                                           "cs.LG",
                                           " ",
                                           "\xc3\xa9",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xff",
                                           "\xf0\x9f\x98\x80",
                                           "\xe6\xbc\xa2",
                                           "\xe2\x80\x83",
                                           "\xed\xa0\x80",
                                           "\xc3",
                                           "/",
                                           "<script>",
                                           "\u2028"};
  // The seed is fixed and the standard defines the sequence mt19937 gives, so a failure can be met
  // again by running the same build.
  std::mt19937 rng(64);
  // Gives from 0 to `most` pieces. Joining pieces can also build or break characters across their
  // edges, as when a lone \xc3 is followed by another piece.
  auto random_text = [&](size_t most) {
    std::string t;
    for (size_t n = rng() % (most + 1); n > 0; --n) t += pieces[rng() % pieces.size()];
    return t;
  };
  // Gives no value about one time in three. The text is built before the call, so its random
  // numbers are used up either way.
  auto maybe = [&](std::string t) {
    return rng() % 3 ? std::optional<std::string>(std::move(t)) : std::nullopt;
  };
  for (int64_t id = 100; id < 400; ++id) {
    // The cast relies on the bundle states being numbered 0 to 2.
    auto b = bundle(id, static_cast<BundleState>(rng() % 3));
    // "Succeeded" here and "OK" below differ from the accepted words only in case, and must not
    // count as having text or a pdf.
    const char* transcripts[] = {"succeeded", "failed", "Succeeded"};
    const char* pdfs[] = {"ok", "none", "OK"};
    b.transcript_status = maybe(transcripts[rng() % 3]);
    b.pdf_status = maybe(pdfs[rng() % 3]);
    if (rng() % 2) b.saved_at = static_cast<int64_t>(rng());
    if (rng() % 2) b.checked_at = static_cast<int64_t>(rng());
    b.error = maybe(random_text(6));
    // Up to 11 steps, about a quarter of them blank, so that the count can go past the total of
    // 10.
    for (size_t n = rng() % 12; n > 0; --n) b.steps_done.push_back(rng() % 4 ? "step" : "");
    put_bundle(b);
    // Sizes are multiples of 100 from 0 to 400 and some bundles have no file, so many papers tie
    // and the order rests on the id.
    if (rng() % 4)
      put_file(id, "f", rng() % 2 ? "figure" : "pdf", static_cast<int64_t>(rng() % 5) * 100);
    // About one paper in five gets no papers row. The compiler may evaluate these arguments in any
    // order, so the texts can differ between builds; the comparison holds regardless, as both
    // sides read the same database.
    if (rng() % 5)
      put_paper(id, random_text(12), random_text(8),
                R"({"categories":)" + json::quote(random_text(4)) + "}",
                maybe(random_text(3) + "2024-01"), maybe(random_text(2)));
  }
  for (int64_t p = 40; p < 50; ++p) {
    std::vector<int64_t> members;
    for (int64_t id = 100; id < 400; ++id)
      if (rng() % 8 == 0) members.push_back(id);
    // Projects 42, 45 and 48 are all named "Same", so a paper in two of them has its projects
    // ordered by id.
    put_project(p, p % 3 ? random_text(4) : "Same", members);
  }

  const std::vector<LibraryEntry> entries = library_entries(listing_by_statements());
  // 4 papers from fill(), then 20, 21, 22 and the largest id, then the 300 random ones. A wrong
  // count stops the test before the long texts are compared.
  ASSERT_EQ(entries.size(), 308u);
  // Listed once, again while the first is held, and again in the memory
  // the dropped ones left behind: the same text each time.
  const std::string want_list = json::to_compact(serialize_library_entry(entries));
  for (int round = 0; round < 2; ++round) {
    auto listing = offline_list_blocking(*db);
    // Both listings are held before either reply is written, so a second listing that overwrote
    // the first one's memory would show up in the first reply.
    auto beside = offline_list_blocking(*db);
    ASSERT_TRUE(listing && beside);
    EXPECT_EQ(first_difference(library_list_json(*listing), want_list), "") << round;
    EXPECT_EQ(first_difference(library_list_json(*beside), want_list), "") << round;
  }

  ASSERT_TRUE(store::kv_set(*db, "offline.storage_cap_bytes", "+1000"));
  StorageUse want;
  // The total is added up from entries, whose negative sums have already become 0, so paper 22
  // adds 0 and not -40.
  for (const LibraryEntry& e : entries) want.used_bytes += e.bytes;
  want.cap_bytes = 1000;
  want.papers = entries;
  auto use = offline_storage_blocking(*db, store::kDefaultStorageCapBytes);
  ASSERT_TRUE(use);
  const std::string reply = storage_use_json(*use);
  EXPECT_EQ(first_difference(reply, json::to_compact(storage_use_to_json(want))), "");
  // The escapes were met: the text holds a replaced byte, an escaped quote
  // and a \u escape.
  EXPECT_NE(reply.find("\xEF\xBF\xBD"), std::string::npos);
  // In a raw string the backslashes stand for themselves, so this looks for the escaped form as it
  // appears in the reply.
  EXPECT_NE(reply.find(R"(\"quoted\")"), std::string::npos);
  EXPECT_NE(reply.find(R"(\u001f)"), std::string::npos);
}

TEST_F(LibraryTest, ListingAfterTheLibraryChangedHoldsNothingOfTheLastOne) {
  // A large listing and its replies leave their memory behind for the next
  // call; the library then shrinks and changes, and the next listing must
  // show it as it now stands, with nothing left over from the last.
  fill();
  // 200 papers of 1100 to 1299 bytes make a reply far longer than the later one, so leftovers
  // would have room to show.
  for (int64_t id = 100; id < 300; ++id) {
    put_bundle(bundle(id));
    put_file(id, "paper.pdf", "pdf", 1000 + id);
    put_paper(id, "A long title to fill the listing's texts, number " + std::to_string(id),
              "Many Authors", R"({"categories":"cs.LG"})", "2020-01-01", "2001.00001");
  }
  put_project(40, "Big", {100, 150, 5});
  auto storage_reply = [&] {
    auto use = offline_storage_blocking(*db, store::kDefaultStorageCapBytes);
    EXPECT_TRUE(use);
    return use ? storage_use_json(*use) : std::string();
  };
  auto list_reply = [&] {
    auto listing = offline_list_blocking(*db);
    EXPECT_TRUE(listing);
    return listing ? library_list_json(*listing) : std::string();
  };
  // Reads the database again on each call, so the expected text belongs to the library as it
  // stands at that moment.
  auto want_storage = [&] {
    StorageUse want;
    want.papers = library_entries(listing_by_statements());
    for (const LibraryEntry& e : want.papers) want.used_bytes += e.bytes;
    want.cap_bytes = store::kDefaultStorageCapBytes;
    return json::to_compact(storage_use_to_json(want));
  };
  // Kept for the size check at the end, which is why only a copy of it is given back below.
  const std::string big = storage_reply();
  EXPECT_EQ(first_difference(big, want_storage()), "");
  // The page bridge hands a reply's text back once the web view read it.
  spare_text().give_back(std::string(big));
  spare_text().give_back(list_reply());

  // Of the 204 papers, this and the next line leave 2, 4 and 5; paper 50 then joins them under an
  // id that was not listed before.
  for (int64_t id = 100; id < 300; ++id) ASSERT_TRUE(store::delete_bundle(*db, id));
  ASSERT_TRUE(store::delete_bundle(*db, 9));
  put_bundle(bundle(50));
  put_file(50, "paper.pdf", "pdf", 70);
  put_paper(50, "Fifty, saved since", "B. Bee", R"({"categories":"math.AP"})");
  put_project(3, "Gamma", {5, 50});  // renamed, and holding another paper
  put_project(7, "beta", {});        // 5 taken out

  const std::string small = storage_reply();
  EXPECT_EQ(first_difference(small, want_storage()), "");
  // Four papers are left of 204, so a reply longer than a tenth of the first would hold more than
  // the present library.
  EXPECT_LT(small.size(), big.size() / 10);
  EXPECT_EQ(first_difference(list_reply(),
                             json::to_compact(serialize_library_entry(
                                 library_entries(listing_by_statements())))),
            "");
  // The titles of 100 to 199 contained "number 1" and paper 9's was "Nine". Neither may remain in
  // the text after its bundle is deleted.
  EXPECT_EQ(small.find("number 1"), std::string::npos);
  EXPECT_EQ(small.find("\"Nine\""), std::string::npos);
}

TEST(LibraryEntry, NegativeByteSumsCountAsZero) {
  store::LibraryRow row;
  row.bytes = -50;
  row.steps_done = -1;
  // The row's counts are signed and the entry's are not. A plain conversion would turn -50 into a
  // huge number, so values below zero become 0.
  LibraryEntry e = library_entry_from_row(row);
  EXPECT_EQ(e.bytes, 0u);
  EXPECT_EQ(e.steps_done, 0u);
  EXPECT_EQ(e.steps_total, 10u);
  EXPECT_FALSE(e.has_text);
  // The statuses are compared exactly, case included: "Succeeded" and "OK" do not count.
  row.transcript_status = "Succeeded";
  row.pdf_status = "OK";
  EXPECT_FALSE(library_entry_from_row(row).has_text);
  EXPECT_FALSE(library_entry_from_row(row).has_pdf);
}

TEST(LibraryEntry, YearTable) {
  struct Case {
    std::optional<std::string> date;
    std::optional<int32_t> year;
  };
  // The year is the first four bytes read as a signed number, so "+123" gives 123 and "0000" gives
  // the year 0, not a missing one. Fewer than four bytes, or a non-digit after the optional sign,
  // give none. The cut after the fourth byte must also fall between two characters.
  const Case cases[] = {
      {"2021", 2021},       {"2021-06-30", 2021},     {"+123", 123},        {"-123", -123},
      {"0000", 0},          {"21", std::nullopt},     {"n.d.", std::nullopt}, {std::nullopt, std::nullopt},
      {"", std::nullopt},   {"20a1", std::nullopt},   {"+-12", std::nullopt}, {"1 23", std::nullopt},
      {"2021\xc3\xa9", 2021},  // the fifth byte starts a character
      {"2021\xa9", std::nullopt},  // it does not
      {"\xc3\xa9" "2021", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(published_year(c.date), c.year) << (c.date ? *c.date : "(none)");
}

TEST(LibraryEntry, CategoryTable) {
  struct Case {
    std::string categories;
    std::optional<std::string> category;
  };
  // The category is the first run of characters that are not white space, with Unicode spaces
  // counted as white space. A text of nothing else gives no category, not an empty one.
  const Case cases[] = {
      {"cs.LG stat.ML", "cs.LG"},
      {"   cs.LG", "cs.LG"},
      {"\t\n cs.AI\u2003math.OC", "cs.AI"},    // em space separates
      {"\u00a0q-bio.NC", "q-bio.NC"},          // no-break space is white space too
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"single", "single"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_category(c.categories), c.category) << c.categories;
}

TEST_F(LibraryTest, CategoryComesOnlyFromAStringMember) {
  // An array, a missing member, a record that is not JSON and a string of blanks all end the same
  // way, without an error.
  for (const char* meta : {R"({"categories":["cs.LG"]})", R"({"title":"x"})", "not json",
                           R"({"categories":"   "})"}) {
    // The same id is written on each pass, so the listing holds one row and index 0 is the record
    // under test.
    put_bundle(bundle(1));
    put_paper(1, "One", "", meta);
    auto rows = offline_list_blocking(*db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(library_entry_from_row((*rows)[0].owned()).category, std::nullopt) << meta;
  }
}

TEST(OfflineStateTables, Paper) {
  struct Case {
    std::optional<BundleState> bundle;
    bool error, running, queued;
    OfflineState state;
  };
  using S = OfflineState;
  // A ready or failed bundle decides the state whatever jobs are pending. With no bundle the jobs
  // decide, running before queued. A saving bundle with an error depends on whether a job is left
  // to carry on: running gives Saving, queued gives Queued, and neither gives Failed.
  const Case cases[] = {
      {std::nullopt, false, true, false, S::Saving},
      {std::nullopt, false, true, true, S::Saving},
      {std::nullopt, false, false, true, S::Queued},
      {std::nullopt, false, false, false, S::NotSaved},
      {BundleState::Ready, true, true, true, S::Ready},
      {BundleState::Ready, false, false, false, S::Ready},
      {BundleState::Failed, false, true, true, S::Failed},
      {BundleState::Saving, true, true, false, S::Saving},
      {BundleState::Saving, true, false, true, S::Queued},
      {BundleState::Saving, true, false, false, S::Failed},
      {BundleState::Saving, false, false, false, S::Saving},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::optional<store::BundleRow> row;
    if (c.bundle) {
      row.emplace();
      row->state = *c.bundle;
      if (c.error) row->error = "HTTP 500 from x";
    }
    // The pending jobs are given as queued first, then running, the reverse of the order in Case.
    EXPECT_EQ(paper_offline_state(row, {c.queued, c.running}), c.state) << "case " << i++;
  }
}

TEST(OfflineStateTables, Project) {
  struct Case {
    uint64_t total, ready;
    bool running, queued;
    OfflineState state;
  };
  using S = OfflineState;
  // A project is ready only when it has papers and all are ready, so 0 of 0 is not. One ready
  // paper of three, or a running job, gives Saving. Papers with none ready give Queued even
  // without a job, and an empty project with no jobs is NotSaved.
  const Case cases[] = {
      {3, 3, false, false, S::Ready},  {3, 3, true, true, S::Ready},
      {0, 0, true, false, S::Saving},  {3, 0, true, true, S::Saving},
      {3, 1, false, true, S::Saving},  {3, 1, false, false, S::Saving},
      {3, 0, false, true, S::Queued},  {0, 0, false, true, S::Queued},
      {3, 0, false, false, S::Queued}, {0, 0, false, false, S::NotSaved},
  };
  int i = 0;
  for (const Case& c : cases)
    EXPECT_EQ(project_offline_state(c.total, c.ready, {c.queued, c.running}), c.state)
        << "case " << i++;
}

class StatusTest : public LibraryTest {
 protected:
  // The returned function holds a pointer to this fixture and so must not outlive the test. The
  // answer is copied into it and is the same for each question.
  JobsPendingFor jobs_answer(app::JobsPending answer) {
    return [this, answer](std::optional<int64_t> paper, std::optional<int64_t> project) {
      asked.emplace_back(paper, project);
      return answer;
    };
  }
  // Gives an empty text after a failed lookup, which then matches none of the expected replies.
  std::string status_json(std::optional<int64_t> paper, std::optional<int64_t> project,
                          app::JobsPending answer = {}) {
    auto s = offline_status_of(*db, paper, project, jobs_answer(answer));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? json::to_compact(offline_status_to_json(*s)) : std::string();
  }
  std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> asked;
};

TEST_F(StatusTest, ArgumentsAreCheckedBeforeAnythingIsRead) {
  const app::CommandError one{"invalid_argument", "Ask about one paper or one project."};
  const app::CommandError bad_id{"invalid_argument", "That is not a valid id."};
  struct Case {
    std::optional<int64_t> paper, project;
    app::CommandError error;
  };
  // Giving both ids or neither is refused before the ids are looked at: {0, -1} gets the "one
  // paper or one project" error although both ids are invalid. Zero and negative ids are refused
  // alike.
  const Case cases[] = {
      {1, 1, one}, {0, -1, one}, {std::nullopt, std::nullopt, one},
      {0, std::nullopt, bad_id}, {std::nullopt, 0, bad_id}, {std::nullopt, -3, bad_id},
  };
  exec("DROP TABLE bundles");  // a lookup would fail differently
  for (const Case& c : cases) {
    auto s = offline_status_of(*db, c.paper, c.project, jobs_answer({}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_TRUE(asked.empty());
}

TEST_F(StatusTest, PaperFollowsItsBundleAndItsJobs) {
  // Paper 11 has no bundle, so its state comes from the jobs alone. The fields that belong to
  // projects are null for a paper, not 0 or false.
  EXPECT_EQ(status_json(11, std::nullopt, {.queued = true}),
            R"({"kind":"paper","id":11,"state":"queued","bytes":0,"saved_at":null,)"
            R"("transcript_status":null,"pdf_status":null,"error":null,"keep_offline":null,)"
            R"("papers_ready":null,"papers_total":null,"folder_linked":null})");
  EXPECT_EQ(asked.back(), std::make_pair(std::optional<int64_t>(11), std::optional<int64_t>()));
  EXPECT_NE(status_json(11, std::nullopt, {.running = true}).find(R"("state":"saving")"),
            std::string::npos);
  EXPECT_NE(status_json(11, std::nullopt).find(R"("state":"not_saved")"), std::string::npos);

  // A save that stopped on an error, with nothing left to retry it.
  auto stopped = bundle(12, BundleState::Saving);
  // The stored text holds a status code and an address. The reply below must show a plain sentence
  // for it instead.
  stopped.error = "HTTP 429 from https://api.example/papers/12";
  stopped.transcript_status = "succeeded";
  stopped.saved_at = 77;
  put_bundle(stopped);
  put_file(12, "meta.json", "meta", 120);
  EXPECT_EQ(status_json(12, std::nullopt),
            R"({"kind":"paper","id":12,"state":"failed","bytes":120,"saved_at":77,)"
            R"("transcript_status":"succeeded","pdf_status":null,)"
            R"("error":"Morsella is busy. Try again in a few minutes.","keep_offline":null,)"
            R"("papers_ready":null,"papers_total":null,"folder_linked":null})");

  // A ready paper with a freshness check or refresh waiting is still ready.
  put_bundle(bundle(13));
  // Both kinds of job are pending at once here, and the bundle's Ready state still wins.
  EXPECT_NE(status_json(13, std::nullopt, {.queued = true, .running = true})
                .find(R"("state":"ready")"),
            std::string::npos);
}

TEST_F(StatusTest, ProjectCountsReadyPapersAndTheirBytes) {
  // Only a folder link exists for 20, with no project written. The link alone sets folder_linked,
  // while keep_offline stays null because there is no project to read it from.
  ASSERT_TRUE(store::insert_sync_link(*db, 20, "/home/u/papers", "{}", 1));
  EXPECT_EQ(status_json(std::nullopt, 20),
            R"({"kind":"project","id":20,"state":"not_saved","bytes":0,"saved_at":null,)"
            R"("transcript_status":null,"pdf_status":null,"error":null,"keep_offline":null,)"
            R"("papers_ready":0,"papers_total":0,"folder_linked":true})");
  EXPECT_EQ(asked.back(), std::make_pair(std::optional<int64_t>(), std::optional<int64_t>(20)));

  put_project(30, "Thirty", {31, 32, 33}, /*keep=*/true, /*saved_at=*/500);
  for (int64_t id : {31, 32, 33}) {
    // The files take 10, 20 and 30 bytes, all different, so a sum tells which papers were counted.
    put_bundle(bundle(id, BundleState::Saving));
    put_file(id, "paper.pdf", "pdf", (id - 30) * 10);
  }
  put_bundle(bundle(40));  // ready, but not in the project
  put_file(40, "paper.pdf", "pdf", 1000);
  // 60 bytes are stored, but a project counts the bytes of its ready papers only, so it reports 0.
  // The state is queued although no job is pending.
  EXPECT_NE(status_json(std::nullopt, 30).find(R"("state":"queued","bytes":0)"), std::string::npos);

  // Writing the bundle again as ready leaves its file in place, so the project now counts that
  // paper's 10 bytes.
  put_bundle(bundle(31));
  EXPECT_EQ(status_json(std::nullopt, 30),
            R"({"kind":"project","id":30,"state":"saving","bytes":10,"saved_at":500,)"
            R"("transcript_status":null,"pdf_status":null,"error":null,"keep_offline":true,)"
            R"("papers_ready":1,"papers_total":3,"folder_linked":false})");

  put_bundle(bundle(32));
  put_bundle(bundle(33));
  // 10 + 20 + 30 = 60 with all three ready. Paper 40's 1000 bytes stay out, and the running job
  // does not take the state back to saving.
  EXPECT_NE(status_json(std::nullopt, 30, {.running = true})
                .find(R"("state":"ready","bytes":60,)"),
            std::string::npos);

  // A failed link lookup must fail the whole call with the general message, not pass for a project
  // without a folder.
  exec("DROP TABLE sync_links");
  auto s = offline_status_of(*db, std::nullopt, 30, jobs_answer({}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (app::CommandError{"failed", "The offline library could not be read."}));
}

}  // namespace
