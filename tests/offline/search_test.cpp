#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/offline/search.h"
#include "library_fixture.h"
#include "reference/plain_search.h"

using namespace mo;
using namespace mo::offline;
using offline::MarkdownSection;

namespace {

class SearchTest : public mo::testing::LibraryFixture {
 protected:
  void index(int64_t id, const std::string& title, const std::string& abstract,
             std::vector<MarkdownSection> sections = {}) {
    ASSERT_TRUE(store::reindex_paper_fts(*db, id, title, "A. Author", abstract, sections));
  }
  std::vector<store::SearchHit> search(std::string_view text, uint64_t limit = 20) {
    auto r = offline_search_blocking(*db, text, limit);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    return r ? *r : std::vector<store::SearchHit>{};
  }
  // (paper id, section index or -1) of each hit, in order.
  std::vector<std::pair<int64_t, int64_t>> where(std::string_view text, uint64_t limit = 20) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const store::SearchHit& h : search(text, limit))
      out.emplace_back(h.paper_id, h.section_index.value_or(-1));
    return out;
  }
  // The same, sorted: for checks that do not depend on the ranking.
  std::vector<std::pair<int64_t, int64_t>> found(std::string_view text) {
    auto out = where(text);
    std::sort(out.begin(), out.end());
    return out;
  }
  using Where = std::vector<std::pair<int64_t, int64_t>>;
};

TEST(SearchExpression, WordsAreQuotedAndOnlyTheLastIsAPrefix) {
  struct Case {
    std::string text;
    std::string expr;
  };
  const Case cases[] = {
      {"deep-learning net", R"("deep" "learning" "net"*)"},
      {"it's", R"("it" "s"*)"},
      {R"("quoted" OR (x:y) NOT* NEAR/2 a_b)", R"("quoted" "OR" "x" "y" "NOT" "NEAR" "2" "a" "b"*)"},
      {"  Über   naïve ٣٤ ", R"("Über" "naïve" "٣٤"*)"},
      {"日本語の論文", R"("日本語の論文"*)"},
      {"x\xff" "y", R"("x" "y"*)"},  // a broken byte only separates
      {"", ""},
      {"!?*:()\"' -", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_match_expression(c.text), c.expr) << c.text;
}

TEST(SearchExpression, LimitRule) {
  EXPECT_EQ(bound_search_limit(std::nullopt), 20u);
  EXPECT_EQ(bound_search_limit(0), 1u);
  EXPECT_EQ(bound_search_limit(1), 1u);
  EXPECT_EQ(bound_search_limit(37), 37u);
  EXPECT_EQ(bound_search_limit(100), 100u);
  EXPECT_EQ(bound_search_limit(500), 100u);
  EXPECT_EQ(bound_search_limit(UINT64_MAX), 100u);
}

TEST_F(SearchTest, TextWithoutWordsNeverReachesTheStore) {
  exec("DROP TABLE paper_fts");
  for (std::string_view text : {"", "   ", "!!! ... ---", "\"*\":"}) {
    auto r = offline_search_blocking(*db, text, 20);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->empty());
  }
  EXPECT_FALSE(offline_search_blocking(*db, "word", 20));  // a real query would have failed
}

TEST_F(SearchTest, PrefixesStemsCaseAndDiacriticsMatchAndWordsAreAnded) {
  put_paper(1, "Deep networks");
  index(1, "Deep networks", "We study deep graph models.",
        {{"Intro", "Learning on graphs with a naive method.", 0},
         {"Results", "Networks converge quickly.", 400}});
  put_paper(2, "Shallow things");
  index(2, "Shallow things", "Nothing deep or graph related, or is it.");
  index(3, "No paper row", "Orphan deep text.");

  EXPECT_EQ(found("netw"), (Where{{1, -1}, {1, 1}}));
  EXPECT_EQ(found("deep graph"), (Where{{1, -1}, {2, -1}}));
  EXPECT_EQ(found("graphs naive"), (Where{{1, 0}}));  // both words in one row only
  EXPECT_EQ(found("NAÏVE LEARNED"), (Where{{1, 0}}));  // case, diacritics, stems
  EXPECT_EQ(where("orphan")[0].first, 3);
  EXPECT_EQ(search("orphan")[0].title, "");
  EXPECT_TRUE(where("deep zebra").empty());
}

TEST_F(SearchTest, QuotesAndOperatorsAreOnlyWords) {
  index(1, "Deep graph", "Plain text.");
  index(2, "Deep or graph", "Other text.");
  index(3, "Title deep", "x");
  // OR is a word that must occur, not a union; NOT excludes nothing.
  EXPECT_EQ(where("deep OR graph"), (Where{{2, -1}}));
  EXPECT_TRUE(where("deep NOT graph").empty());
  // A column filter, an unbalanced quote, a bare star and NEAR() search as words.
  EXPECT_EQ(where("title:deep"), (Where{{3, -1}}));
  EXPECT_EQ(found("\"deep"), (Where{{1, -1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(where("NEAR(deep graph)").size(), 0u);
  EXPECT_EQ(where("deep *").size(), 3u);
  EXPECT_EQ(where("AND").size(), 0u);
}

TEST_F(SearchTest, HitsCarrySectionsOnlyForSectionRowsAndMarkTheTerms) {
  put_paper(1, "Deep networks");
  index(1, "Deep networks", "An abstract.", {{"Method", "We train a network.", 120}});
  auto hits = search("network");
  ASSERT_EQ(hits.size(), 2u);
  const store::SearchHit& header = hits[0].section_index ? hits[1] : hits[0];
  const store::SearchHit& section = hits[0].section_index ? hits[0] : hits[1];

  EXPECT_EQ(header.section, std::nullopt);
  EXPECT_EQ(header.section_start, std::nullopt);
  EXPECT_EQ(header.snippet, "Deep \x01networks\x02");
  EXPECT_EQ(section.section, "Method");
  EXPECT_EQ(section.section_index, 0);
  EXPECT_EQ(section.section_start, 120);
  EXPECT_EQ(section.snippet, "We train a \x01network\x02.");

  const std::string rank = json::to_compact(json::OrderedJson(header.rank));
  EXPECT_EQ(json::to_compact(search_hit_to_json(header)),
            R"({"paper_id":1,"title":"Deep networks","section":null,"section_index":null,)"
            R"("section_start":null,"snippet":"Deep \u0001networks\u0002","rank":)" +
                rank + "}");
  EXPECT_LT(header.rank, 0.0);  // bm25: lower is better
}

TEST_F(SearchTest, LongTextIsCutWithAnEllipsis) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "filler" + std::to_string(i) + " ";
  body += "needle";
  for (int i = 0; i < 60; ++i) body += " more" + std::to_string(i);
  index(1, "T", "A", {{"S", body, 0}});
  auto hits = search("needle");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0].snippet.starts_with("\u2026")) << hits[0].snippet;
  EXPECT_TRUE(hits[0].snippet.ends_with("\u2026")) << hits[0].snippet;
  EXPECT_NE(hits[0].snippet.find("\x01needle\x02"), std::string::npos);
}

TEST_F(SearchTest, EqualScoresComeByPaperThenSectionAndTheLimitCuts) {
  // Identical rows score the same; insert out of order.
  for (int64_t id : {5, 3, 4, 1, 2})
    index(id, "Same title", "Same abstract.",
          {{"A", "same words here", 0}, {"B", "same words here", 50}});
  Where all = where("same words");
  EXPECT_EQ(all, (Where{{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {4, 0}, {4, 1}, {5, 0},
                        {5, 1}}));
  EXPECT_EQ(where("same words", 3), (Where{{1, 0}, {1, 1}, {2, 0}}));
  EXPECT_EQ(where("same words", 0), (Where{{1, 0}}));  // 0 asks for one row

  for (int64_t id = 10; id < 130; ++id) index(id, "Common", "shared word");
  EXPECT_EQ(search("shared", 500).size(), 100u);
  EXPECT_EQ(search("shared", 100).size(), 100u);
  EXPECT_EQ(search("shared", 7).size(), 7u);
}

// Hits as a reader sees them, every field written out (scores to the bit),
// so that a difference reads plainly.
std::string shown(const std::vector<store::SearchHit>& hits) {
  std::string out;
  for (const store::SearchHit& h : hits)
    out += fmt::format("paper {} ({}) section {} at {} [{}] rank {:.17g} \"{}\"\n", h.paper_id,
                       h.title, h.section_index.value_or(-1), h.section_start.value_or(-1),
                       h.section.value_or(""), h.rank, h.snippet);
  return out;
}

// A spelling of `s` as ICU itself writes it: its decomposed (NFD) or
// composed (NFC) form, upper-cased or not.
std::string icu_spelling(const std::string& s, bool decomposed, bool upper) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = decomposed ? icu::Normalizer2::getNFDInstance(status)
                                            : icu::Normalizer2::getNFCInstance(status);
  EXPECT_TRUE(U_SUCCESS(status));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper) u.toUpper();
  u = form->normalize(u, status);
  EXPECT_TRUE(U_SUCCESS(status));
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A word pasted with combining marks is one word however its marks are
// written (composed, decomposed, in another order, in either case) and
// finds what the plain statement finds for the MATCH expression written
// out by hand on its composed text, over papers that hold each spelling and
// papers that hold the word cut where its marks are.
TEST_F(SearchTest, AWordFindsTheSamePapersHoweverItsMarksAreWritten) {
  struct Marked {
    const char* name;
    std::string written;     // as pasted: at least one combining mark
    std::string expression;  // by hand, on the composed text
    std::string cut;         // the word cut at its marks, as a decoy paper holds it
  };
  const Marked cases[] = {
      {"a mark with a composed form", "Schro\u0308dinger", "\"Schr\u00f6dinger\"*", "Schro dingers"},
      {"two marks on one letter, in the other order", "va\u0302\u0323y", "\"v\u1eady\"*", "va y"},
      {"a mark without a composed form", "q\u0307uark", "\"q\u0307uark\"*", "q uarks"},
      {"marks after digits", "12\u03014\u0308", "\"12\u03014\u0308\"*", "12 4"},
      {"a mark at the start of the text", "\u0301Schro\u0308dinger", "\"Schr\u00f6dinger\"*", ""},
      {"two words, the first marked", "Schro\u0308dinger equation",
       "\"Schr\u00f6dinger\" \"equation\"*", "Schro dinger equation"},
      {"a Cyrillic letter", "\u0418\u0306\u043e\u0434", "\"\u0419\u043e\u0434\"*", "\u0418 \u043e\u0434"},
      {"a Greek accent", "\u03b5\u0301\u03bd\u03b1", "\"\u03ad\u03bd\u03b1\"*", "\u03b5 \u03bd\u03b1"},
      {"a mark NFC keeps apart", "\u0915\u093c\u0937", "\"\u0915\u093c\u0937\"*", "\u0915 \u0937"},
      {"an enclosing mark", "co\u20ddre", "\"co\u20ddre\"*", "co re"},
  };
  int64_t id = 1;
  for (const Marked& c : cases) {
    // Papers holding the word composed, decomposed, and cut at its marks.
    const std::string word = c.written.substr(c.written.starts_with("\u0301") ? 2 : 0);
    for (const std::string& body : {icu_spelling(word, false, false),
                                    icu_spelling(word, true, false), c.cut}) {
      if (body.empty()) continue;
      put_paper(id, "Paper " + std::to_string(id));
      index(id, "Paper " + std::to_string(id), "An abstract.",
            {{"Body", "We read " + body + " here and there.", 0}});
      ++id;
    }
  }
  for (const Marked& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = plain_statement_match(*db, c.expression, 100);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_FALSE(plain->empty()) << "the case finds no paper at all";
    for (const std::string& spelling :
         {c.written, icu_spelling(c.written, false, false), icu_spelling(c.written, true, false),
          icu_spelling(c.written, false, true), icu_spelling(c.written, true, true)}) {
      EXPECT_EQ(shown(search(spelling, 100)), shown(*plain)) << "searched for " << spelling;
    }
  }
  // Marks that follow no word are no word.
  for (std::string_view text : {"\u0308", " \u0301\u0302 ", "-\u20dd"})
    EXPECT_TRUE(search(text).empty()) << text;
}

// A text without a combining mark is searched exactly as typed, even where
// its composed form would differ (a precomposed letter NFC takes apart, a
// compatibility ideograph, the Angstrom sign, Hangul written in jamo): the
// papers hold it as typed.
TEST_F(SearchTest, ATextWithoutMarksIsSearchedAsTyped) {
  const std::string unusual = "\u0958 \uf900 \u212b \u1100\u1161";
  put_paper(1, "Unusual");
  index(1, "Unusual", "An abstract.", {{"Body", "We read " + unusual + " here.", 0}});
  put_paper(2, "Usual");
  index(2, "Usual", "Na\u00efve Schr\u00f6dinger deep-learning.");
  struct Case {
    std::string text;
    std::string expression;
  };
  const Case cases[] = {
      {"\u0958", "\"\u0958\"*"},
      {"\uf900", "\"\uf900\"*"},
      {"\u212b", "\"\u212b\"*"},
      {"\u1100\u1161", "\"\u1100\u1161\"*"},
      {unusual, "\"\u0958\" \"\uf900\" \"\u212b\" \"\u1100\u1161\"*"},
      {"NA\u00cfVE schr\u00f6dinger", "\"NA\u00cfVE\" \"schr\u00f6dinger\"*"},
      {"deep-learning", "\"deep\" \"learning\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fts_match_expression(c.text), c.expression);
    auto plain = plain_statement_match(*db, c.expression, 100);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_FALSE(plain->empty());
    EXPECT_EQ(shown(search(c.text, 100)), shown(*plain));
  }
}

}  // namespace
