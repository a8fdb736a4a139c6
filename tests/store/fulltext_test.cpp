/*
 * Checks the full-text index of papers, the mapping of search rows to hits, and the offline
 * library listing. reindex_paper_fts replaces a paper's index rows as a unit: one header row with
 * section index -1, then one row per section numbered from 0. Searches run SQL over those rows and
 * pass each result to map_search_hit_row, which turns -1 into absent section fields. The listing
 * tests extend the same fixture with a small library whose ties and gaps are chosen to pin down
 * ordering and fallbacks.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/store/fulltext.h"
#include "support/store_fixture.h"

using namespace mo::store;
using mo::offline::MarkdownSection;
using mo::testing::TempDir;

namespace {

class FulltextTest : public mo::testing::StoreTest {
 protected:
  // Holds the columns the tests compare, with a defaulted equality so whole row lists can be
  // checked at once. Authors and abstract are not among them.
  struct FtsRow {
    int64_t section_index;
    int64_t section_start;
    std::string title;
    std::string heading;
    std::string body;
    bool operator==(const FtsRow&) const = default;
  };
  // Sorting by section_index puts the header, stored as -1, ahead of section 0. Parameters are
  // bound from 1, while columns are read from 0.
  std::vector<FtsRow> fts_rows(int64_t paper_id) {
    return store->with([&](mo::sql::Connection& c) {
      auto st = c.prepare(
          "SELECT section_index, section_start, title, heading, body FROM paper_fts "
          "WHERE paper_id = ?1 ORDER BY section_index");
      EXPECT_TRUE(st);
      EXPECT_TRUE(st->bind(1, paper_id));
      std::vector<FtsRow> out;
      while (*st->step())
        out.push_back({*st->get_i64(0), *st->get_i64(1), *st->get_text(2), *st->get_text(3),
                       *st->get_text(4)});
      return out;
    });
  }

  // An offline search over the index with the seven columns the hit mapping reads.
  std::vector<SearchHit> search(const std::string& query) {
    return store->with([&](mo::sql::Connection& c) {
      // The column order is a contract with map_search_hit_row, which reads by position: paper,
      // title, section index, start, heading, snippet, rank. The left join keeps a hit whose paper
      // has no papers row, and COALESCE then gives it an empty title, since a NULL title fails the
      // mapping. The -1 lets snippet pick the matching column.
      auto st = c.prepare(
          "SELECT paper_fts.paper_id, COALESCE(p.title, ''), paper_fts.section_index, "
          "paper_fts.section_start, paper_fts.heading, "
          "snippet(paper_fts, -1, '[', ']', '...', 8), bm25(paper_fts) "
          "FROM paper_fts LEFT JOIN papers p ON p.id = paper_fts.paper_id "
          "WHERE paper_fts MATCH ?1 ORDER BY bm25(paper_fts), paper_fts.paper_id");
      EXPECT_TRUE(st) << st.error().message;
      EXPECT_TRUE(st->bind(1, query));
      std::vector<SearchHit> out;
      // map_search_hit_row advances the statement itself, so there is no step call here. An empty
      // optional means the rows have run out; an error ends the loop as well.
      for (;;) {
        auto hit = map_search_hit_row(*st);
        EXPECT_TRUE(hit) << hit.error().display();
        if (!hit || !*hit) break;
        out.push_back(std::move(**hit));
      }
      return out;
    });
  }

};

// The numbers 0, 120 and 480 are start offsets given with the sections and stored unchanged, while
// section_index is simply the place in the list.
TEST_F(FulltextTest, ReindexWritesOneHeaderRowAndNumberedSectionsAndReplacesOldRows) {
  std::vector<MarkdownSection> first = {
      {"Intro", "old intro", 0}, {"Method", "old method", 120}, {"Results", "old results", 480}};
  ASSERT_TRUE(reindex_paper_fts(*store, 7, "A title", "Ann, Bob", "An abstract", first));
  EXPECT_EQ(fts_rows(7), (std::vector<FtsRow>{{-1, 0, "A title", "", ""},
                                               {0, 0, "", "Intro", "old intro"},
                                               {1, 120, "", "Method", "old method"},
                                               {2, 480, "", "Results", "old results"}}));

  // Going from three sections to two shows that old rows are deleted, not overwritten by index:
  // otherwise index 2 ("Results") would remain.
  std::vector<MarkdownSection> second = {{"Intro", "new intro", 0}, {"End", "new end", 99}};
  ASSERT_TRUE(reindex_paper_fts(*store, 7, "A new title", "Ann", "", second));
  EXPECT_EQ(fts_rows(7), (std::vector<FtsRow>{{-1, 0, "A new title", "", ""},
                                               {0, 0, "", "Intro", "new intro"},
                                               {1, 99, "", "End", "new end"}}));

  // Another paper's rows are left alone; no sections leaves the header only.
  ASSERT_TRUE(reindex_paper_fts(*store, 8, "Other", "", "", {}));
  EXPECT_EQ(fts_rows(8), (std::vector<FtsRow>{{-1, 0, "Other", "", ""}}));
  EXPECT_EQ(fts_rows(7).size(), 3u);
}

TEST_F(FulltextTest, AFailedReindexKeepsThePreviousRows) {
  std::vector<MarkdownSection> old = {{"Intro", "kept", 0}};
  ASSERT_TRUE(reindex_paper_fts(*store, 3, "Kept title", "", "", old));
  // Cap the connection's value size so binding the second section fails after
  // the delete and the header insert have run inside the transaction.
  store->with([](mo::sql::Connection& c) { return sqlite3_limit(c.raw(), SQLITE_LIMIT_LENGTH, 1000); });
  // The 4-byte body passes the limit of 1000 and the 5000-byte one does not, so the failure comes
  // after new rows have already been written.
  std::vector<MarkdownSection> next = {{"Short", "fits", 0}, {"Long", std::string(5000, 'x'), 10}};
  auto r = reindex_paper_fts(*store, 3, "Lost title", "", "", next);
  // The limit belongs to the connection, which later calls use too. It is raised again before the
  // assertions, so that reading the rows back and the final reindex are not held to 1000 bytes.
  store->with([](mo::sql::Connection& c) {
    return sqlite3_limit(c.raw(), SQLITE_LIMIT_LENGTH, 1'000'000'000);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  // Both old rows are back although the delete had run, so delete and inserts must share one
  // transaction that rolls back.
  EXPECT_EQ(fts_rows(3), (std::vector<FtsRow>{{-1, 0, "Kept title", "", ""},
                                               {0, 0, "", "Intro", "kept"}}));
  // The connection is usable again (no transaction left open).
  ASSERT_TRUE(reindex_paper_fts(*store, 3, "Again", "", "", {}));
}

TEST_F(FulltextTest, SearchFindsAccentedWordsAndMapsHeaderAndSectionRows) {
  // Only paper 1 gets a papers row. Paper 2 exists in the index alone and must not match any query
  // here.
  exec("INSERT INTO papers(id, title) VALUES (1, 'Café society')");
  std::vector<MarkdownSection> sections = {{"Setting", "We met at the Café Zürich.", 42},
                                           {"Other", "nothing here", 90}};
  ASSERT_TRUE(reindex_paper_fts(*store, 1, "Café society", "Zoë Brontë", "", sections));
  ASSERT_TRUE(reindex_paper_fts(*store, 2, "Unrelated", "", "", {}));

  auto hits = search("cafe");
  // One hit from the header row, by its title, and one from section 0, by its body.
  ASSERT_EQ(hits.size(), 2u);
  for (const SearchHit& h : hits) {
    EXPECT_EQ(h.paper_id, 1);
    // The title comes from the joined papers row. The section's own index row has an empty title,
    // so reading it there would give "" for one of the two hits.
    EXPECT_EQ(h.title, "Café society");
    EXPECT_LT(h.rank, 0.0);  // bm25: more relevant is more negative
  }
  // The lambdas test whether the optional holds a value, not the number in it, so section 0 still
  // counts as a section.
  auto header = std::find_if(hits.begin(), hits.end(), [](auto& h) { return !h.section_index; });
  auto section = std::find_if(hits.begin(), hits.end(), [](auto& h) { return h.section_index; });
  ASSERT_NE(header, hits.end());
  ASSERT_NE(section, hits.end());
  EXPECT_EQ(header->section, std::nullopt);
  EXPECT_EQ(header->section_start, std::nullopt);
  // The query has no accent, yet the snippet shows the stored spelling: folding affects matching,
  // not the text returned.
  EXPECT_EQ(header->snippet, "[Café] society");
  EXPECT_EQ(section->section, "Setting");
  EXPECT_EQ(section->section_index, 0);
  EXPECT_EQ(section->section_start, 42);
  EXPECT_NE(section->snippet.find("[Café]"), std::string::npos) << section->snippet;

  EXPECT_EQ(search("bronte").size(), 1u);      // authors, accents folded
  EXPECT_EQ(search("zurich").size(), 1u);      // section body
  EXPECT_TRUE(search("society AND zurich").empty());  // never both in one row
}

TEST_F(FulltextTest, MappingOfSearchRows) {
  // Feeds the mapper a literal SELECT, so odd types and NULLs can be tried without building an
  // index. Only the first row is mapped.
  auto map_one = [&](const std::string& select) {
    return store->with([&](mo::sql::Connection& c) {
      auto st = c.prepare(select);
      EXPECT_TRUE(st) << st.error().message;
      return map_search_hit_row(*st);
    });
  };
  // A header row: its heading and start are not taken; an integer rank is a real.
  auto header = map_one("SELECT 7, 'T', -1, 0, 'dropped', 'snip', 3");
  ASSERT_TRUE(header && *header);
  EXPECT_EQ(**header, (SearchHit{7, "T", std::nullopt, std::nullopt, std::nullopt, "snip", 3.0}));
  // Its start column is not even read, so a NULL there does no harm.
  EXPECT_TRUE(map_one("SELECT 7, 'T', -1, NULL, NULL, 'snip', 3"));

  // Index 0 is the lowest real section. Its empty heading stays a present empty string, unlike the
  // absent heading of a header row.
  auto section = map_one("SELECT 7, '', 0, 12, '', 's', -2.5");
  ASSERT_TRUE(section && *section);
  EXPECT_EQ(**section, (SearchHit{7, "", std::string(""), 0, 12, "s", -2.5}));

  // WHERE 0 yields no rows, so the end of the results is a success with nothing in it, distinct
  // from the error below.
  auto end = map_one("SELECT 7, 'T', 0, 0, 'h', 's', 1.0 WHERE 0");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);

  // A NULL title is an error, not an empty text.
  auto bad = map_one("SELECT 7, NULL, 0, 0, 'h', 's', 1.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreError::Kind::Sqlite);
}

class LibraryListingTest : public FulltextTest {
 protected:
  // Each row serves a case. Papers 1 (60 + 40) and 2 (100) tie on bytes, so the order falls to the
  // id. Projects 2 and 3 share the name "A", which forces a second sort key. Paper 1 has position
  // 5 in project 2 and 0 in project 3, so sorting by position would give another order. Bundles
  // are inserted before their files because of the foreign key.
  void SetUp() override {
    FulltextTest::SetUp();
    // Paper 1: 100 bytes, a figure, string categories, in projects B(1), A(3), A(2).
    // Paper 2: 100 bytes, array categories. Paper 3: 500 bytes, meta not JSON.
    // Paper 4: a bundle without a papers row and without files.
    exec(R"(
      INSERT INTO papers(id, title, authors, published_date, arxiv_id, meta_json) VALUES
        (1, 'One', 'Ann', '2024-01-02', '2401.00001', '{"categories":"cs.LG","x":[1,{"y":2}]}'),
        (2, 'Two', 'Bob', NULL, NULL, '{"categories":["cs.LG","cs.AI"]}'),
        (3, 'Three', 'Cy', NULL, NULL, 'not json');
      INSERT INTO bundles(paper_id, state, transcript_status, pdf_status, saved_at, checked_at,
                          error, steps_done) VALUES
        (1, 'ready', 'complete', 'saved', 1000, 2000, NULL, 'meta,transcript'),
        (2, 'saving', NULL, NULL, NULL, NULL, NULL, ''),
        (3, 'ready', NULL, NULL, NULL, NULL, NULL, ',a,,b,'),
        (4, 'failed', NULL, NULL, NULL, NULL, 'HTTP 500 from /papers/4', 'meta');
      INSERT INTO bundle_files(paper_id, rel_path, kind, size, sha256) VALUES
        (1, 'figures/f1.png', 'figure', 60, 'h'), (1, 'paper.md', 'text', 40, 'h'),
        (2, 'paper.md', 'text', 100, 'h'),
        (3, 'paper.pdf', 'pdf', 500, 'h');
      INSERT INTO projects(id, name) VALUES (1, 'B'), (2, 'A'), (3, 'A'), (4, 'C');
      INSERT INTO project_papers(project_id, paper_id, position) VALUES
        (1, 1, 0), (3, 1, 0), (2, 1, 5), (4, 2, 0);
    )");
  }
};

TEST_F(LibraryListingTest, OrderFieldsAndProjects) {
  auto listed = list_offline_library(*store);
  ASSERT_TRUE(listed) << listed.error().display();
  const std::vector<LibraryRow> rows = listed->to_rows();
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.paper_id);
  // Largest first; the two 100-byte papers by ascending id; the empty bundle last.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 1, 2, 4}));

  // The fixed indexes below rely on the order just checked: paper 3 is rows[0], 1 is rows[1], 2 is
  // rows[2] and 4 is rows[3].
  const LibraryRow& one = rows[1];
  LibraryRow expected_one;
  expected_one.paper_id = 1;
  expected_one.title = "One";
  expected_one.state = BundleState::Ready;
  expected_one.bytes = 100;
  expected_one.transcript_status = "complete";
  expected_one.pdf_status = "saved";
  expected_one.saved_at = 1000;
  expected_one.checked_at = 2000;
  expected_one.authors = "Ann";
  expected_one.published_date = "2024-01-02";
  expected_one.arxiv_id = "2401.00001";
  expected_one.categories = "cs.LG";
  expected_one.has_figures = true;
  // The listing carries the number of steps, not their names: "meta,transcript" gives 2.
  expected_one.steps_done = 2;
  // Projects sort by name and then by id: both "A" projects, 2 before 3, then "B".
  expected_one.projects = {{2, "A"}, {3, "A"}, {1, "B"}};
  EXPECT_EQ(one, expected_one);

  const LibraryRow& two = rows[2];
  EXPECT_EQ(two.categories, "");  // an array is not taken
  EXPECT_FALSE(two.has_figures);
  // An empty text is zero steps, not one empty step.
  EXPECT_EQ(two.steps_done, 0);
  EXPECT_EQ(two.state, BundleState::Saving);
  EXPECT_EQ(two.projects, (std::vector<LibraryProject>{{4, "C"}}));

  EXPECT_EQ(rows[0].categories, "");  // meta_json that is not JSON
  EXPECT_EQ(rows[0].steps_done, 2);   // ",a,,b,"

  // The listing starts from bundles, so paper 4 appears without a papers row or files, with empty
  // texts and 0 bytes in place of NULLs.
  const LibraryRow& orphan = rows[3];
  EXPECT_EQ(orphan.title, "");
  EXPECT_EQ(orphan.authors, "");
  EXPECT_EQ(orphan.categories, "");
  EXPECT_EQ(orphan.state, BundleState::Failed);
  EXPECT_EQ(orphan.bytes, 0);
  EXPECT_EQ(orphan.error, "HTTP 500 from /papers/4");
  EXPECT_TRUE(orphan.projects.empty());
}

// Works on text alone and needs no store, hence a plain TEST. Only a string under the top-level
// key counts: the nested "categories" in the second case is passed over for "top". Text after the
// closing brace makes the whole input invalid, and failures give "" instead of an error.
TEST(CategoriesFromMeta, OnlyAStringMemberOfAnObject) {
  struct Case {
    const char* meta;
    const char* categories;
  };
  const Case cases[] = {
      {R"({"categories":"math.CO"})", "math.CO"},
      {R"({"a":{"categories":"nested"},"categories":"top"})", "top"},
      {R"({"categories":["x"]})", ""},
      {R"({"categories":null})", ""},
      {R"({"categories":7})", ""},
      {R"({})", ""},
      {R"(["categories"])", ""},
      {R"("categories")", ""},
      {R"({"categories":"x"} trailing)", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(categories_from_meta(c.meta), c.categories) << c.meta;
}

}  // namespace
