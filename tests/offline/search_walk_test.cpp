// The search walks the matches once and makes the kept rows' excerpts from
// what it saw. Its answers must be exactly those of the plain statement
// (FTS5's MATCH with snippet() and bm25(), ordered and cut by SQLite): the
// same rows in the same order, the same scores to the last bit and the same
// excerpts, over a library of papers shaped like real ones, for a table of
// queries (pasted sentences and paragraphs among them) and for random ones.
// The two-pass search it replaced, kept for the benchmarks, is held to the
// same answers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/offline/search.h"
#include "core/store/fts_page.h"
#include "library_fixture.h"
#include "reference/plain_search.h"
#include "reference/search_two_pass.h"

using namespace mo;
using offline::MarkdownSection;

namespace {

// Words with a Zipf-like use: a few in nearly every section, most rare.
// Stems that meet (network, networks, networked), case and diacritics
// (naïve, Naive), other scripts, numbers, and a word with a circled letter,
// which the search keeps as one word and the tokenizer splits in two.
const std::vector<std::string>& walk_vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"the",          "network",
                                  "of",           "learning",
                                  "model",        "and",
                                  "networks",     "graph",
                                  "we",           "data",
                                  "deep",         "neural",
                                  "training",     "results",
                                  "method",       "loss",
                                  "gradient",     "networked",
                                  "sampling",     "naïve",
                                  "Naive",        "café",
                                  "Schrödinger",  "Erdős",
                                  "über",         "λόγος",
                                  "сеть",         "神经网络",
                                  "2024",         "3.5",
                                  "tensor",       "temporal",
                                  "teacher",      "terrain",
                                  "net",          "nets",
                                  "graphⒶtheory", "state-of-the-art",
                                  "it's",         "attention",
                                  "transformer",  "kernel",
                                  "bayesian",     "inference",
                                  "convex",       "sparse",
                                  "matrix",       "spectral",
                                  "robust",       "diffusion",
                                  "protein",      "genome",
                                  "climate",      "galaxy",
                                  "lattice",      "quantum"};
    for (int i = 0; i < 150; ++i) w.push_back("term" + std::to_string(i));
    return w;
  }();
  return words;
}

class SearchWalkTest : public mo::testing::LibraryFixture {
 protected:
  std::mt19937 rng{20240611};

  const std::string& word() {
    const auto& vocab = walk_vocabulary();
    static std::discrete_distribution<size_t> pick = [&] {
      std::vector<double> weights;
      for (size_t r = 0; r < vocab.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
      return std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }();
    return vocab[pick(rng)];
  }

  // Sentences of 4 to 30 words, some with a word said twice, ended by a full
  // stop or a colon, some followed by a new line: FTS5's excerpts prefer
  // windows that start a sentence.
  std::string prose(size_t words) {
    std::string out;
    size_t in_sentence = 0;
    size_t length = 4 + rng() % 27;
    for (size_t i = 0; i < words; ++i) {
      std::string w = word();
      if (in_sentence == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = char(w[0] - 32);
      out += w;
      if (rng() % 40 == 0) out += " " + w;  // "the network network"
      if (++in_sentence == length || i + 1 == words) {
        out += rng() % 6 ? "." : ":";
        out += rng() % 5 ? " " : "\n\n";
        in_sentence = 0;
        length = 4 + rng() % 27;
      } else {
        out += rng() % 9 ? " " : ", ";
      }
    }
    return out;
  }

  void fill_library(int64_t papers) {
    const std::vector<MarkdownSection> shared = {{"Setup", "Deep graph learning on networks.", 0}};
    for (int64_t id = 1; id <= papers; ++id) {
      std::string title = "Paper " + std::to_string(id) + ": " + prose(3 + rng() % 8);
      if (id % 9) put_paper(id, title);  // some papers have no paper row
      std::vector<MarkdownSection> sections;
      size_t count = rng() % 9;
      uint64_t start = 0;
      for (size_t s = 0; s < count; ++s) {
        size_t words = 20 + rng() % 300;
        if (id % 17 == 0 && s == 1) words = 3000;  // a long section
        std::string heading = std::to_string(s + 1) + " " + prose(1 + rng() % 3);
        std::string body = prose(words);
        bodies.push_back(body);
        start += heading.size() + body.size();
        sections.push_back({heading, body, start});
      }
      // The same section in many papers: their rows tie on every score.
      if (id % 5 == 0) sections.push_back(shared[0]);
      ASSERT_TRUE(store::reindex_paper_fts(*db, id, title, "José Müller, Zoë Ørsted",
                                           prose(40 + rng() % 120), sections));
    }
  }

  // The plain statement's answer.
  std::vector<store::SearchHit> plain(const std::string& text, uint64_t limit) {
    auto rows = offline::plain_statement_search(*db, text, limit);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : std::vector<store::SearchHit>{};
  }

  static void expect_equal(const std::vector<store::SearchHit>& got,
                           const std::vector<store::SearchHit>& want, const char* who) {
    EXPECT_EQ(got.size(), want.size()) << who;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      const store::SearchHit& n = got[i];
      const store::SearchHit& b = want[i];
      EXPECT_EQ(n, b) << who << ", hit " << i << ": paper " << n.paper_id << " section "
                      << n.section_index.value_or(-1) << " rank " << n.rank << " snippet "
                      << n.snippet << "\n plain: paper " << b.paper_id << " section "
                      << b.section_index.value_or(-1) << " rank " << b.rank << " snippet "
                      << b.snippet;
      // Equal doubles, bit for bit.
      EXPECT_EQ(std::memcmp(&n.rank, &b.rank, sizeof(double)), 0) << who << ", hit " << i;
    }
  }

  // The search (and the two-pass one) against the plain statement, whole
  // results compared; returns the number of hits.
  size_t expect_same(const std::string& text, uint64_t limit, bool two_pass = true) {
    SCOPED_TRACE(::testing::Message() << "search '" << text << "' limit " << limit);
    const auto want = plain(text, limit);
    auto now = offline::offline_search_blocking(*db, text, limit);
    EXPECT_TRUE(now) << now.error().display();
    if (now) expect_equal(*now, want, "search");
    if (two_pass) {
      auto before = offline::offline_search_two_pass_blocking(*db, text, limit);
      EXPECT_TRUE(before) << before.error().display();
      if (before) expect_equal(*before, want, "two passes");
    }
    return want.size();
  }

  // `words` words of a section the library holds, from the start of a
  // sentence, as a user pastes them.
  std::string pasted(uint32_t pick, size_t words) {
    if (bodies.empty()) return "";
    std::string text;
    for (size_t i = pick % bodies.size(); text.size() < 20 * words; ++i)
      text += bodies[i % bodies.size()] + " ";
    const size_t dot = text.find(". ", text.size() / 4);
    if (dot != std::string::npos) text = text.substr(dot + 2);
    std::string out;
    size_t n = 0;
    for (const std::string& w : offline::search_words(text)) {
      if (n++ == words) break;
      out += (out.empty() ? "" : " ") + w;
    }
    return out;
  }

  std::vector<std::string> bodies;  // every section's text, as indexed
};

TEST_F(SearchWalkTest, ATableOfQueriesAnswersAsThePlainStatement) {
  fill_library(240);
  // Two phrases of different lengths at one place, far into a section: the
  // excerpt's window is placed by the later one.
  std::string filler;
  for (int i = 0; i < 100; ++i) filler += "filler ";
  put_paper(1000, "Far matches");
  ASSERT_TRUE(store::reindex_paper_fts(
      *db, 1000, "Far matches", "A. Writer", "None here.",
      std::vector<MarkdownSection>{{"Body", filler + "quartz x y quartzⒶprism " + filler, 0}}));
  // Blanks of every kind before sentences, and a NUL byte, which ends what
  // an excerpt copies of the piece it is in.
  std::string odd = "Quartz first.\tquartz after a tab:\r\nquartz after a line. ";
  odd += std::string("quartz\0hidden quartz ", 22) + filler + " quartz.";
  ASSERT_TRUE(store::reindex_paper_fts(*db, 1001, "Odd blanks", "A. Writer", "None.",
                                       std::vector<MarkdownSection>{{"Body", odd, 0}}));
  struct Case {
    std::string text;
    bool hits;
  };
  const Case cases[] = {
      {"network", true},              // one common word (and its stems)
      {"deep neural network", true},  // several words
      {"netw", true},                 // a prefix
      {"ne", true},                   // two letters
      {"te", true},
      {"\"graph learning\"", true},  // a phrase, as typed: two words
      {"graphⒶtheory", true},        // one word the tokenizer makes a phrase of
      {"graph theo", true},
      {"network networks", true},    // two words matching at the same places
      {"graphⒶtheory graph", true},  // two phrases of different lengths there
      {"graph graphⒶtheory", true},
      {"quartz quartzⒶprism", true},
      {"quartz", true},
      {"hidden", true},
      {"NAIVE Cafe", true},  // case and diacritics
      {"神经网络", true},
      {"сеть λόγος", true},
      {"Schrödinger", true},  // a rare word
      {"term149", true},
      {"zebra", false},  // none
      {"deep zebra", false},
      {"Ⓐ", false},  // a word the tokenizer keeps nothing of
      {"network Ⓐ", true},
      {"Paper 17", true},
      {"the of and", true},  // common words only
      {"the network of the graph and the model", true},  // a word said three times
      {"n", true},  // one letter, alone and after two words
      {"deep neural n", true},
      {"d", true},
      {"the art of computer programming", false},
  };
  // Each row's places read from its position list's bytes, then through
  // FTS5's own iterator (the way a walk goes once the two disagree).
  for (bool through_fts5 : {false, true}) {
    SCOPED_TRACE(through_fts5 ? "places through FTS5" : "places from the lists' bytes");
    store::FtsMatchPage::read_places_through_fts5(through_fts5);
    for (const Case& c : cases)
      for (uint64_t limit : {1, 20, 100}) {
        size_t hits = expect_same(c.text, limit);
        EXPECT_EQ(hits > 0, c.hits) << c.text;
      }

    // Reading the bytes never disagreed with FTS5 (which would have made
    // the walks go through FTS5 and hidden a misreading from the answers).
    EXPECT_EQ(store::FtsMatchPage::places_read_through_fts5(), through_fts5);
  }
  store::FtsMatchPage::read_places_through_fts5(false);
  // Pasted text: sentences of 20 and 40 words from a section the library
  // holds (most words in nearly every row, a few rare, "the" said several
  // times). The plain statement takes long over so many phrases, so these
  // run once; the benchmark holds pasted paragraphs of 250 words on real
  // text.
  for (size_t words : {20, 40}) EXPECT_GT(expect_same(pasted(3, words), 30, false), 0u);
  EXPECT_FALSE(store::FtsMatchPage::places_read_through_fts5());
}

TEST_F(SearchWalkTest, RandomQueriesAnswerAsThePlainStatement) {
  fill_library(240);
  std::mt19937 pick(7);
  const auto& vocab = walk_vocabulary();
  const char* separators[] = {" ", "  ", "-", ", ", " \"", "\" ", " OR ", " NOT ", ":"};
  const uint64_t limits[] = {1, 3, 20, 20, 20, 100};
  size_t answered = 0;
  for (int q = 0; q < 200; ++q) {
    std::string text;
    // Mostly one to three words; now and then up to a dozen.
    const size_t words = pick() % 8 ? 1 + pick() % 3 : 4 + pick() % 9;
    for (size_t w = 0; w < words; ++w) {
      if (w) text += separators[pick() % std::size(separators)];
      // Common words more often than rare ones.
      std::string one =
          vocab[std::min<size_t>(vocab.size() - 1, pick() % 12 + pick() % 40 * (pick() % 3))];
      // The last word is often cut short, as while typing.
      if (w + 1 == words && pick() % 3 == 0 && one.size() > 2)
        one.resize(1 + pick() % (one.size() - 1));
      text += one;
    }
    if (expect_same(text, limits[pick() % std::size(limits)], q % 4 == 0) > 0) ++answered;
  }
  // And runs of the library's own prose, as pasted, of 5 to 25 words.
  for (uint32_t seed = 100; seed < 110; ++seed)
    EXPECT_GT(expect_same(pasted(seed, 5 + pick() % 21), limits[pick() % std::size(limits)], false), 0u);
  // Most of them found something: the comparison was about real hits.
  EXPECT_GT(answered, 100u);
  EXPECT_FALSE(store::FtsMatchPage::places_read_through_fts5());
}

}  // namespace

namespace {

TEST_F(SearchWalkTest, CountsKeptBetweenSearchesFollowEveryChangeOfTheLibrary) {
  fill_library(60);
  const std::string queries[] = {"deep neural network", "the graph of n", "learning model data"};
  auto all_same = [&] {
    for (const std::string& q : queries) {
      expect_same(q, 20, false);
      expect_same(q, 20, false);  // the second time with the counts kept
    }
  };
  all_same();
  // Papers re-saved with other words, one removed, new ones added: every
  // word's rows change, and no search may score with the old counts.
  for (int64_t id : {3, 10, 11})
    ASSERT_TRUE(store::reindex_paper_fts(*db, id, "Deep neural network", "A. Writer",
                                         "the graph of neural networks", {}));
  all_same();
  ASSERT_TRUE(store::delete_paper_fts(*db, 5));
  all_same();
  fill_library(80);
  all_same();
}

}  // namespace
