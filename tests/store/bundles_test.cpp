/*
 * Checks bundle rows, their file rows, the kept size sums and the storage cap against a real
 * SQLite store from the fixture. Most tests write on one side and read on the other: store
 * functions write and raw SQL inspects, or raw SQL plants texts the typed functions would not
 * write and the store functions read them. File rows depend on a bundle row through a foreign key,
 * so a test adds the bundle before its files. Lookups return a result holding an optional, which
 * keeps a failed read apart from a row that is not there.
 */
#include <gtest/gtest.h>

#include "core/store/bundles.h"
#include "core/store/kv.h"
#include "core/store/papers.h"
#include "support/store_fixture.h"

using namespace mo::store;
using mo::offline::OfflineError;
using mo::testing::TempDir;

namespace {

class BundlesTest : public mo::testing::StoreTest {
 protected:
  // Leaves the fields other than the key and the state at their BundleRow defaults, so a write of
  // this row also shows how absent facts are stored.
  BundleRow minimal(int64_t paper_id, BundleState state = BundleState::Saving) {
    BundleRow r;
    r.paper_id = paper_id;
    r.state = state;
    return r;
  }
  // A failed ASSERT in a void helper returns from the helper alone; the calling test is marked as
  // failed but goes on to its next line.
  void add_bundle(int64_t paper_id, BundleState state = BundleState::Saving) {
    ASSERT_TRUE(upsert_bundle(*store, minimal(paper_id, state), 100));
  }

  // save_bundle takes its time from this clock and the test asks the same clock for the expected
  // updated_at, so it must not be moved between the two.
  mo::ManualClock clock{0, 1'700'000'000};
};

// Rows go in by raw SQL because upsert_bundle takes the enum and so could not store a text such as
// "Ready". Unknown texts fall back to Saving, the state that makes no claim of being finished.
TEST_F(BundlesTest, OnlyExactStateTextsReadAsReadyOrFailed) {
  struct Case {
    const char* text;
    BundleState state;
  };
  const Case cases[] = {
      {"saving", BundleState::Saving}, {"ready", BundleState::Ready},
      {"failed", BundleState::Failed}, {"Ready", BundleState::Saving},
      {" ready", BundleState::Saving}, {"ready ", BundleState::Saving},
      {"FAILED", BundleState::Saving}, {"", BundleState::Saving},
      {"done", BundleState::Saving},
  };
  // The nine cases take ids 1 to 9, clear of the 50 and 51 used further down.
  int64_t id = 1;
  for (const Case& c : cases) {
    exec("INSERT INTO bundles(paper_id, state) VALUES (" + std::to_string(id) + ", '" + c.text +
         "')");
    auto row = get_bundle(*store, id);
    // The first test is for a failed query, the second for a missing row; both must hold before
    // the state is read through two dereferences.
    ASSERT_TRUE(row && *row) << c.text;
    EXPECT_EQ((*row)->state, c.state) << '"' << c.text << '"';
    // The direct readiness query must agree with the enum mapping: true for id 2 ("ready"), false
    // for id 4 ("Ready") and id 6 ("ready ").
    EXPECT_EQ(*is_bundle_ready(*store, id), c.state == BundleState::Ready) << c.text;
    ++id;
  }
  // Each state is written as its own text.
  add_bundle(50, BundleState::Failed);
  EXPECT_EQ(column_text("SELECT state FROM bundles WHERE paper_id = 50"), "failed");
  add_bundle(51, BundleState::Ready);
  EXPECT_EQ(column_text("SELECT state FROM bundles WHERE paper_id = 51"), "ready");
}

TEST_F(BundlesTest, StepsAreStoredCommaJoinedAndReadWithoutEmptyPieces) {
  BundleRow row = minimal(7);
  row.steps_done = {"meta", "transcript"};
  ASSERT_TRUE(upsert_bundle(*store, row, 1));
  EXPECT_EQ(column_text("SELECT steps_done FROM bundles WHERE paper_id = 7"), "meta,transcript");
  EXPECT_EQ((*get_bundle(*store, 7))->steps_done, row.steps_done);

  struct Case {
    const char* stored;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"", {}}, {",", {}}, {",a,,b,", {"a", "b"}}, {"a", {"a"}}, {"a b,c", {"a b", "c"}},
  };
  // The raw UPDATE plants texts that joining clean steps would not give. ",a,,b," splits at four
  // commas into five pieces, three of them empty, which leaves "a" and "b". A space does not
  // separate, so "a b,c" is two steps.
  for (const Case& c : cases) {
    exec(std::string("UPDATE bundles SET steps_done = '") + c.stored + "' WHERE paper_id = 7");
    EXPECT_EQ((*get_bundle(*store, 7))->steps_done, c.steps) << '"' << c.stored << '"';
    // count_steps works on the stored text alone and must give the length of the list the row
    // reader builds, or a step count shown elsewhere would disagree with the row.
    EXPECT_EQ(count_steps(c.stored), static_cast<int64_t>(c.steps.size())) << c.stored;
  }
}

TEST_F(BundlesTest, UpsertReplacesTheWholeRowAndStampsNow) {
  BundleRow full;
  full.paper_id = 3;
  full.state = BundleState::Ready;
  full.transcript_status = "complete";
  full.transcript_reason = "all windows";
  full.transcript_source_url = "https://example.org/t";
  full.transcript_total_chars = 12345;
  full.transcript_sha256 = "ab12";
  full.transcript_etag = "\"t1\"";
  full.transcript_next_offset = 100000;
  full.pdf_status = "saved";
  full.pdf_reason = "ok";
  full.pdf_etag = "\"p1\"";
  full.saved_at = 1'600'000'000;
  full.checked_at = 1'600'000'100;
  full.error = "earlier failure";
  full.updated_at = 5;  // ignored: the store stamps its own time
  full.steps_done = {"meta", "pdf"};
  ASSERT_TRUE(upsert_bundle(*store, full, 1234));
  // The expected row differs from the input in updated_at alone: 1234 from the call replaces the 5
  // in the row. The other compared fields must come back as written.
  BundleRow expected = full;
  expected.updated_at = 1234;
  EXPECT_EQ(**get_bundle(*store, 3), expected);

  // A later write with fewer facts clears the rest: the row is the whole state.
  BundleRow second = minimal(3, BundleState::Failed);
  // Same replacement as upsert_bundle, but the stamp comes from the clock instead of a number
  // passed in.
  ASSERT_TRUE(save_bundle(*store, clock, second));
  BundleRow expected2 = second;
  expected2.updated_at = clock.unix_now();
  EXPECT_EQ(**get_bundle(*store, 3), expected2);
  // An absent status has to be stored as SQL NULL, not as empty text and not as the "complete" of
  // the first write.
  EXPECT_EQ(column_text("SELECT transcript_status FROM bundles WHERE paper_id = 3"), "NULL");

  // No row for paper 4 is a successful read with an empty optional, and such a paper counts as not
  // ready.
  EXPECT_EQ(*get_bundle(*store, 4), std::nullopt);
  EXPECT_FALSE(*is_bundle_ready(*store, 4));
}

TEST_F(BundlesTest, SummaryCountsEveryFileAndAddsOnlyPositiveSizes) {
  // Without a bundle row the summary is a NotSaved error instead of an empty summary; the same
  // call succeeds once the row is written below.
  auto missing = bundle_with_files(*store, 9, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OfflineError::Kind::NotSaved);
  EXPECT_EQ(missing.error().display(), "paper 9 is not saved offline");

  BundleRow row = minimal(9);
  row.transcript_status = "partial";
  row.transcript_reason = "window limit";
  row.pdf_status = "missing";
  row.pdf_reason = "no link";
  row.error = "dropped from the summary";
  ASSERT_TRUE(upsert_bundle(*store, row, 1));
  // Sizes 10, 0 and -5 separate the two ways of adding: the summary counts three files but only 10
  // bytes, while bundle_size gives 10 + 0 - 5 = 5.
  ASSERT_TRUE(upsert_bundle_file(*store, 9, "a.png", "figure", 10, "aa"));
  ASSERT_TRUE(upsert_bundle_file(*store, 9, "b.json", "meta", 0, "bb"));
  ASSERT_TRUE(upsert_bundle_file(*store, 9, "c.bin", "other", -5, "cc"));

  BundleSummary expected;
  expected.transcript_status = "partial";
  expected.transcript_reason = "window limit";
  expected.pdf_status = "missing";
  expected.pdf_reason = "no link";
  expected.paper_id = 9;
  expected.file_count = 3;
  expected.total_bytes = 10;
  expected.already_saved = true;
  // The true passed as third argument comes back as already_saved.
  EXPECT_EQ(*bundle_with_files(*store, 9, true), expected);
  // The raw sums add every stored size.
  EXPECT_EQ(*bundle_size(*store, 9), 5);
}

// Each size fills its own decimal places (100, 20, 3000, 40000), so a wrong sum shows which file
// was left out or added twice. Excluding paper 1 leaves 3000 + 40000 = 43000; excluding the
// unknown paper 99 leaves the full 43120.
TEST_F(BundlesTest, ByteSums) {
  add_bundle(1);
  add_bundle(2);
  add_bundle(3);
  EXPECT_EQ(*bundle_size(*store, 1), 0);
  EXPECT_EQ(*other_bundles_size(*store, 1), 0);
  ASSERT_TRUE(upsert_bundle_file(*store, 1, "x", "k", 100, "h"));
  ASSERT_TRUE(upsert_bundle_file(*store, 1, "y", "k", 20, "h"));
  ASSERT_TRUE(upsert_bundle_file(*store, 2, "x", "k", 3000, "h"));
  ASSERT_TRUE(upsert_bundle_file(*store, 3, "x", "k", 40000, "h"));
  EXPECT_EQ(*bundle_size(*store, 1), 120);
  EXPECT_EQ(*other_bundles_size(*store, 1), 43000);
  EXPECT_EQ(*other_bundles_size(*store, 2), 40120);
  EXPECT_EQ(*other_bundles_size(*store, 99), 43120);
}

// The per-paper sums are kept in bundle_sizes. Some writes below go through exec and bypass the
// store functions, so the sums have to follow changes to the tables themselves, not just calls to
// upsert_bundle_file or delete_bundle.
TEST_F(BundlesTest, KeptSumsFollowEveryKindOfWrite) {
  // After each write, every kept sum must equal what adding up the file rows
  // gives: the other papers' bytes for each paper, each paper's bytes and
  // figure count, and the storage total (negative sums counting as 0).
  auto check = [&](const std::string& after) {
    // The calls share these same expectation lines, so the trace is what names the write that
    // broke a sum.
    SCOPED_TRACE(after);
    // Paper 4 never gets a file, so its "other papers" sum must be the sum over all files.
    for (int64_t id : {1, 2, 3, 4}) {
      EXPECT_EQ(*other_bundles_size(*store, id),
                count("SELECT COALESCE(SUM(size), 0) FROM bundle_files WHERE paper_id != " +
                      std::to_string(id)));
    }
    // IS NOT compares NULLs too. A paper with files but no bundle_sizes row gives NULLs from the
    // left join; with != those comparisons would be NULL, the row would be filtered out and the
    // missing sum would go unnoticed.
    EXPECT_EQ(count("SELECT count(*) FROM (SELECT paper_id, count(*) n, SUM(size) b, "
                    "SUM(kind = 'figure') f FROM bundle_files GROUP BY paper_id) g "
                    "LEFT JOIN bundle_sizes s USING (paper_id) "
                    "WHERE s.files IS NOT n OR s.bytes IS NOT b OR s.figures IS NOT f"),
              0);
    // The join above starts from bundle_files and cannot see a leftover sum. This covers the other
    // direction: a paper without files must have no bundle_sizes row, not one with zeros.
    EXPECT_EQ(count("SELECT count(*) FROM bundle_sizes WHERE paper_id NOT IN "
                    "(SELECT paper_id FROM bundle_files)"),
              0);
    // The clamp applies to each paper before adding. After the inserts the papers hold 120, 3000
    // and -50, so the total is 3120 and not 3070.
    EXPECT_EQ(static_cast<int64_t>(*storage_used_bytes(*store)),
              count("SELECT COALESCE(SUM(MAX(b, 0)), 0) FROM (SELECT SUM(size) b FROM "
                    "bundle_files GROUP BY paper_id)"));
  };
  check("nothing");
  add_bundle(1);
  add_bundle(2);
  add_bundle(3);
  ASSERT_TRUE(upsert_bundle_file(*store, 1, "a", "figure", 100, "h"));
  ASSERT_TRUE(upsert_bundle_file(*store, 1, "b", "json", 20, "h"));
  ASSERT_TRUE(upsert_bundle_file(*store, 2, "a", "pdf", 3000, "h"));
  ASSERT_TRUE(upsert_bundle_file(*store, 3, "a", "figure", -50, "h"));
  check("inserts");
  // Takes paper 1 from 120 bytes and one figure to 27 bytes and none, so the old size and kind
  // must be taken off before the new ones are added.
  ASSERT_TRUE(upsert_bundle_file(*store, 1, "a", "json", 7, "h2"));
  check("an upsert changing size and kind");
  ASSERT_TRUE(upsert_bundle_file(*store, 1, "b", "json", 20, "h3"));
  check("an upsert changing only the hash");
  ASSERT_TRUE(delete_bundle_file(*store, 2, "a"));
  check("the last file of a paper deleted");
  // Moves 20 bytes between papers: paper 1 drops to 7, and paper 2, whose sum row went with its
  // last file, needs a new one.
  exec("UPDATE bundle_files SET paper_id = 2 WHERE paper_id = 1 AND rel_path = 'b'");
  check("a file moved to another paper");
  ASSERT_TRUE(delete_bundle(*store, 1));
  check("a bundle deleted with its files");
  // Deletes the bundles alone; their file rows and the kept sums must go with them.
  exec("DELETE FROM bundles");
  check("everything deleted");
}

TEST_F(BundlesTest, StorageCapReadingRule) {
  // With no cap stored, the passed default applies: 5 * 1024^3 = 5368709120.
  EXPECT_EQ(storage_cap_bytes(*store, kDefaultStorageCapBytes), 5'368'709'120ull);
  struct Case {
    const char* stored;
    uint64_t cap;
  };
  // The whole text must be digits with at most one leading plus, and fit 64 unsigned bits. "1e3"
  // is not cut to 1 and 2^64 is not clamped; both give the default. "0" is a valid cap of nothing,
  // not a missing value.
  const Case cases[] = {
      {"+1048576", 1'048'576},
      {"1048576", 1'048'576},
      {"0", 0},
      {"18446744073709551615", 18'446'744'073'709'551'615ull},
      {" 1", kDefaultStorageCapBytes},
      {"1 ", kDefaultStorageCapBytes},
      {"1e3", kDefaultStorageCapBytes},
      {"-1", kDefaultStorageCapBytes},
      {"+", kDefaultStorageCapBytes},
      {"-", kDefaultStorageCapBytes},
      {"", kDefaultStorageCapBytes},
      {"++1", kDefaultStorageCapBytes},
      {"18446744073709551616", kDefaultStorageCapBytes},  // 2^64
      {"1,000", kDefaultStorageCapBytes},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kv_set(*store, kKeyStorageCap, c.stored));
    EXPECT_EQ(storage_cap_bytes(*store, kDefaultStorageCapBytes), c.cap) << '"' << c.stored << '"';
  }
  // The default is the caller's, not a constant of the store.
  ASSERT_TRUE(kv_set(*store, kKeyStorageCap, "junk"));
  EXPECT_EQ(storage_cap_bytes(*store, 77), 77u);
}

TEST_F(BundlesTest, FileRows) {
  add_bundle(5);
  for (const char* p : {"b", "figures/x.png", "B", "a.md"})
    ASSERT_TRUE(upsert_bundle_file(*store, 5, p, "k", 1, "h"));
  auto files = *list_bundle_files(*store, 5);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.rel_path);
  // Paths sort by byte value, so the capital "B" comes before "a.md" and "b".
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a.md", "b", "figures/x.png"}));

  // The same path again keeps one row with the second facts.
  ASSERT_TRUE(upsert_bundle_file(*store, 5, "figures/x.png", "figure", 2048, "ff00"));
  EXPECT_EQ(list_bundle_files(*store, 5)->size(), 4u);
  EXPECT_EQ(**get_bundle_file(*store, 5, "figures/x.png"),
            (BundleFileRow{5, "figures/x.png", "figure", 2048, "ff00"}));
  EXPECT_EQ(*get_bundle_file(*store, 5, "figures/y.png"), std::nullopt);

  ASSERT_TRUE(delete_bundle_file(*store, 5, "b"));
  ASSERT_TRUE(delete_bundle_file(*store, 5, "b"));  // already gone: still fine
  EXPECT_EQ(*get_bundle_file(*store, 5, "b"), std::nullopt);
  EXPECT_EQ(list_bundle_files(*store, 5)->size(), 3u);
}

// SQLite leaves foreign keys unenforced by default unless a connection turns them on, so this
// failure also shows that the store's connection does.
TEST_F(BundlesTest, FileRowWithoutItsBundleFailsOnTheForeignKey) {
  auto r = upsert_bundle_file(*store, 42, "paper.md", "text", 10, "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OfflineError::Kind::Store);
  EXPECT_EQ(r.error().display(), "database error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(list_bundle_files(*store, 42)->empty());

  // With the bundle row first it is accepted, and it goes with the bundle.
  add_bundle(42);
  ASSERT_TRUE(upsert_bundle_file(*store, 42, "paper.md", "text", 10, "h"));
  // Deleting by raw SQL shows that the files go through the schema, without help from
  // delete_bundle.
  exec("DELETE FROM bundles WHERE paper_id = 42");
  EXPECT_TRUE(list_bundle_files(*store, 42)->empty());
}

TEST_F(BundlesTest, StoreFailuresArriveAsTheStoreVariant) {
  add_bundle(1);
  exec("DROP TABLE bundle_files");
  // Paper 1 does have a bundle, so the failing part is the read of its files; it must surface as
  // Store and not be taken for NotSaved.
  auto summary = bundle_with_files(*store, 1, false);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, OfflineError::Kind::Store);
  EXPECT_EQ(summary.error().display(), "database error: no such table: bundle_files");
  EXPECT_FALSE(bundle_size(*store, 1));
  // An unreadable cap is never an error.
  exec("DROP TABLE kv");
  EXPECT_EQ(storage_cap_bytes(*store, kDefaultStorageCapBytes), kDefaultStorageCapBytes);
}

}  // namespace
