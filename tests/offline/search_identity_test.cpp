// The search ranks every match itself (bm25 from sizes kept in memory) and
// describes only the rows it keeps. Whatever the query, the hits must be the
// ones the single statement below gives: same rows, same order, same
// excerpts, same scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/offline/search.h"
#include "core/store/fts_rank.h"
#include "library_fixture.h"
#include "reference/plain_search.h"

using namespace mo;
using offline::MarkdownSection;

namespace {

class SearchIdentityTest : public mo::testing::LibraryFixture {
 protected:
  std::vector<store::SearchHit> one_statement(std::string_view text, uint64_t limit) {
    auto rows = offline::plain_statement_search(*db, text, limit);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<store::SearchHit>{};
  }

  void expect_same(std::string_view text, uint64_t limit) {
    auto want = one_statement(text, limit);
    auto got = offline::offline_search_blocking(*db, text, limit);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), want.size()) << text << " limit " << limit;
    for (size_t i = 0; i < want.size(); ++i) {
      const store::SearchHit& g = (*got)[i];
      const store::SearchHit& w = want[i];
      SCOPED_TRACE(::testing::Message() << text << " limit " << limit << " hit " << i);
      EXPECT_EQ(g.paper_id, w.paper_id);
      EXPECT_EQ(g.section_index, w.section_index);
      EXPECT_EQ(g.title, w.title);
      EXPECT_EQ(g.section, w.section);
      EXPECT_EQ(g.section_start, w.section_start);
      EXPECT_EQ(g.snippet, w.snippet);
      EXPECT_LE(std::fabs(g.rank - w.rank), 1e-12 * std::fabs(w.rank)) << g.rank << " " << w.rank;
    }
  }

  // Papers of varied sizes over a small vocabulary, so that some words are in
  // every row, some in a third, some in a handful; a few sections are long
  // enough for sizes of several bytes, some papers have no paper row, and a
  // few rows are exact copies of each other (equal scores).
  void fill(int64_t first, int64_t last, uint32_t seed) {
    static const std::vector<std::string> words = {
        "network", "networks", "neural", "learning", "graph", "gradient", "temporal", "tensor",
        "teacher", "terrain", "protein", "naïve", "Café", "rare", "deep", "model", "nets",
        "nettle", "a", "n", "ne", "net"};
    std::mt19937 rng(seed);
    auto text = [&](size_t n) {
      std::string out;
      for (size_t i = 0; i < n; ++i) {
        // Earlier words are much more common than later ones.
        size_t w = std::min<size_t>(words.size() - 1, static_cast<size_t>(std::abs(
                                                          std::normal_distribution<>(0, 6)(rng))));
        if (w == 13 && rng() % 4) w = 5;  // "rare" stays rare
        out += (i ? " " : "") + words[w];
      }
      return out;
    };
    for (int64_t id = first; id <= last; ++id) {
      std::string title = "Paper " + std::to_string(id) + " " + text(4);
      if (id % 7) put_paper(id, title);
      std::vector<MarkdownSection> sections;
      size_t count = rng() % 5;
      for (size_t s = 0; s < count; ++s) {
        size_t n = 5 + rng() % 60;
        if (id % 11 == 0 && s == 0) n = 300;  // a size over 127 tokens
        std::string body = text(n);
        // And one over 16,383, mostly of a word no query asks for (FTS5's
        // excerpts of such a section take long to make).
        if (id == first && s == 1)
          for (int i = 0; i < 17'000; ++i) body += " filler";
        sections.push_back({"Part " + std::to_string(s), body, s * 100});
      }
      if (id % 13 == 0) sections.push_back({"Same", "deep graph learning", 5});
      ASSERT_TRUE(store::reindex_paper_fts(*db, id, title, "A. Writer", text(12), sections));
    }
  }
};

TEST_F(SearchIdentityTest, EveryQueryGivesTheRowsTheOneStatementGives) {
  fill(1, 60, 1);
  // A search before the rest is written: the sizes are learnt now, the rest
  // come from the writers (re-indexed papers included).
  expect_same("network", 20);
  fill(61, 140, 2);
  fill(30, 45, 3);

  const char* queries[] = {
      "network",           // in nearly every row
      "gradient",          // in many
      "protein",           // in fewer
      "rare",              // in a handful
      "zebra",             // in none
      "n", "ne", "net", "netw",  // one-, two-, three- and four-letter last words
      "te", "tem",
      "deep graph",        // two words, with the copies that tie
      "deep graph learning",
      "neural network te", "cafe naive",
      "Paper 17",
  };
  for (const char* q : queries)
    for (uint64_t limit : {1, 20, 100}) expect_same(q, limit);

  // The scores above came from the kept sizes: those learnt at the first
  // search and those the writers added since.
  int64_t newest = 0;
  db->with([&](sql::Connection& c) {
    auto st = c.prepare("SELECT max(id) FROM paper_fts_rows");
    if (st && *st->step()) newest = *st->get_i64(0);
    return 0;
  });
  EXPECT_TRUE(db->fts_lengths().get(1));
  EXPECT_TRUE(db->fts_lengths().get(newest));
}

TEST_F(SearchIdentityTest, AFreshProcessSearchesWithTheSizesOfTheRowsItMeetsOnly) {
  fill(1, 80, 6);
  // The library as the next start of the program finds it: nothing learnt.
  db.reset();
  auto reopened = store::open_store(data.path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  db = *reopened;
  std::vector<int64_t> all, rare;
  db->with([&](sql::Connection& c) {
    for (auto [list, where] : {std::pair{&all, ""}, std::pair{&rare, " WHERE paper_fts MATCH 'rare'"}}) {
      auto st = c.prepare(std::string("SELECT rowid FROM paper_fts") + where);
      while (st && *st->step()) list->push_back(*st->get_i64(0));
    }
    return 0;
  });
  ASSERT_FALSE(rare.empty());
  ASSERT_LT(rare.size() * 3, all.size());
  expect_same("rare", 20);
  // The first search kept the sizes of its own rows and read no others.
  for (int64_t rowid : all) {
    const bool met = std::find(rare.begin(), rare.end(), rowid) != rare.end();
    EXPECT_EQ(db->fts_lengths().get(rowid).has_value(), met) << rowid;
  }
  // Later searches rank with what the earlier ones learnt, and learn more.
  for (const char* q : {"rare", "network", "rare network", "n", "deep graph"})
    for (uint64_t limit : {1, 20, 100}) expect_same(q, limit);
}

TEST_F(SearchIdentityTest, WordsOfOneTokenShareTheirCountOfRows) {
  fill(1, 60, 7);
  // "The"/"the", "Network"/"networks" and "NAÏVE"/"naive" are the same
  // tokens: each pair is one count of rows, kept between searches, and every
  // change of the library makes it counted again.
  const char* queries[] = {"Network networks NETWORK deep", "Deep deep DEEP graph Graph",
                           "naive NAÏVE network n", "networks network ne", "Nets nets net"};
  auto all_same = [&] {
    for (const char* q : queries)
      for (uint64_t limit : {1, 20}) expect_same(q, limit);
  };
  all_same();
  all_same();
  ASSERT_TRUE(store::reindex_paper_fts(*db, 4, "Networks", "A. Writer", "network NETWORKS deep",
                                       std::vector<MarkdownSection>{{"S", "Deep networks", 0}}));
  all_same();
  ASSERT_TRUE(store::delete_paper_fts(*db, 9));
  all_same();
}

TEST_F(SearchIdentityTest, EqualScoresAtTheCutAreOrderedBeforeCutting) {
  // Forty papers with the same two rows: every score ties, and the limit
  // falls in the middle of them.
  for (int64_t id = 40; id >= 1; --id)
    ASSERT_TRUE(store::reindex_paper_fts(*db, id, "Same title", "A. Writer", "same words",
                                         std::vector<MarkdownSection>{{"S", "same words", 0}}));
  // And rows an older program wrote, which the row map does not know.
  for (int64_t id : {45, 0, 41})
    exec("INSERT INTO paper_fts(title, authors, abstract, heading, body, paper_id, section_index, "
         "section_start) VALUES ('', '', '', 'S', 'same words', " + std::to_string(id) +
         ", 0, 0)");
  for (uint64_t limit : {1, 7, 20, 100}) expect_same("same words", limit);
}

TEST_F(SearchIdentityTest, AWrongSizeInTheCacheIsNoticedAndNotUsed) {
  fill(1, 20, 4);
  expect_same("network", 20);  // learns the sizes of its rows
  // Poison every size the cache holds: a search must still rank as FTS5 does.
  std::vector<std::pair<int64_t, uint32_t>> wrong;
  for (int64_t rowid = 0; rowid < 400; ++rowid) wrong.emplace_back(rowid, 1);
  db->fts_lengths().put(wrong);
  expect_same("network", 20);
  expect_same("graph", 5);
}

TEST_F(SearchIdentityTest, ASearchAnswersWhileAnotherThreadHoldsAWriteTransaction) {
  fill(1, 30, 5);
  auto before = offline::offline_search_blocking(*db, "network", 20);
  ASSERT_TRUE(before);

  std::promise<void> holding;
  std::promise<void> release;
  std::thread writer([&] {
    db->with([&](sql::Connection& c) {
      // A long save: the writer's lock and an open write transaction with
      // rows not yet committed.
      auto tx = sql::Transaction::begin(c);
      EXPECT_TRUE(tx);
      EXPECT_TRUE(store::delete_paper_fts_rows(c, 1));
      EXPECT_TRUE(c.exec("INSERT INTO papers(id, title) VALUES (999, 'uncommitted network')"));
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  auto during = std::async(std::launch::async, [&] {
    return offline::offline_search_blocking(*db, "network", 20);
  });
  // Only a search that waited for the writer would run into this limit.
  bool answered = during.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the search waited for the write transaction";
  auto hits = during.get();
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(*hits, *before);  // the last committed state, nothing half written
}

}  // namespace
